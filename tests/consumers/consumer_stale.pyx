# cython: language_level=3, freethreading_compatible=True
#
# Built against an edited copy of the installed declaration: importing
# this module must fail before pool_length() can ever read a record.

from quorvel.scratch cimport _Scratch, view_len


def pool_length(_Scratch rec not None):
    return view_len(&rec.pool_d)
