// SPDX-License-Identifier: Apache-2.0
#ifndef XANPY_HOST_CHILD_PROCESSES_H
#define XANPY_HOST_CHILD_PROCESSES_H

namespace xanpy {

// A child that Python forks (os.fork, subprocess with preexec_fn,
// multiprocessing's fork) is a copy of the JVM's process with one thread and
// no JVM running in it, so the JVM's signal handlers must not stay there.

// From here on, every fork() of this process gives the child the default
// action on each signal whose handler is still the one the start found (the
// JVM's), and unblocks SIGQUIT (the JVM blocks it on its threads). Once per
// process; after remember_signal_dispositions, lifecycle lock held.
void reset_jvm_signals_in_forked_children();

// Makes spawn the start method of multiprocessing (and so of
// concurrent.futures.ProcessPoolExecutor) unless the program chooses one:
// forking a process with the JVM's threads in it may copy a lock that one of
// them held and hang the child. Chosen when multiprocessing.context is first
// imported, so that the start pays nothing. The interpreter lock is held;
// leaves no Python error set.
void prefer_spawn_for_multiprocessing();

}  // namespace xanpy

#endif  // XANPY_HOST_CHILD_PROCESSES_H
