"""The example index's tests, by subject; what they share is in conftest.py."""
