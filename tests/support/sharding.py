"""Lets ctest run one unittest file as several processes at once: with PARE_TEST_SHARD=I/N in the
environment, a file's load_tests keeps every N-th test from the I-th, in the order unittest lists
them, so that the shards together run every test once."""

import os
import unittest


def each_test(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from each_test(test)
        else:
            yield test


def load_tests(loader, standard_tests, pattern):
    shard = os.environ.get("PARE_TEST_SHARD")
    if not shard:
        return standard_tests
    index, count = (int(n) for n in shard.split("/"))
    chosen = unittest.TestSuite()
    for i, test in enumerate(each_test(standard_tests)):
        if i % count == index:
            chosen.addTest(test)
    return chosen
