# cython: language_level=3, freethreading_compatible=True
#
# Built against tests/consumers/oversized/quorvel/scratch.pxd, whose record
# has one field more than the real one: importing this module must fail
# before last_field() can ever touch memory past a record.

from quorvel.scratch cimport _Scratch


def last_field():
    cdef _Scratch rec = _Scratch(1, 1)
    rec.past_the_end = 1
    return rec.past_the_end
