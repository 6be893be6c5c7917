# Makes this directory the package quorvel for Cython's search, ahead of
# the installed one, so that consumer_oversized.pyx is built against the
# declaration beside this file.
