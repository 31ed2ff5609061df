# SPDX-License-Identifier: Apache-2.0
"""A module that nothing imports before the threads test asks for it."""
NAME = "xan_fresh_6"
# Enough work that the import gives the lock away while other threads wait.
TABLE = [i * i for i in range(20000)]
