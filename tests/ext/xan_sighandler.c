// SPDX-License-Identifier: Apache-2.0
/* A fixture shared library (not a Python module) that puts a handler of its
 * own on SIGSEGV as it is loaded, as some native libraries do. */
#include <signal.h>
#include <string.h>

static void ignore_fault(int signal_number) { (void)signal_number; }

__attribute__((constructor)) static void install_handler(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = ignore_fault;
  sigaction(SIGSEGV, &action, NULL);
}
