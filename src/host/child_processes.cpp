// SPDX-License-Identifier: Apache-2.0
#include "host/child_processes.h"

#include <pthread.h>
#include <signal.h>

#include "host/crash_handlers.h"
#include "host/python_error.h"

namespace xanpy {
namespace {

// pthread_atfork's child handler: runs in the child right after fork(), which
// is async-signal-safe ground: only sigaction and sigprocmask here.
void in_forked_child() {
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP || !is_jvm_handler_now(s)) continue;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(s, &default_action, nullptr);
  }
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGQUIT);
  pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

// A meta path finder that waits for multiprocessing.context, lets it load
// and then gives its default context spawn, unless a start method was set
// meanwhile. It takes itself off sys.meta_path at that first import.
constexpr const char kSpawnByDefault[] =
    "import sys\n"
    "class SpawnByDefault:\n"
    "    def find_spec(self, name, path=None, target=None):\n"
    "        if name != 'multiprocessing.context':\n"
    "            return None\n"
    "        if self in sys.meta_path:\n"
    "            sys.meta_path.remove(self)\n"
    "        import importlib.machinery\n"
    "        found = importlib.machinery.PathFinder.find_spec(name, path)\n"
    "        if found is None or found.loader is None or not hasattr(found.loader, 'exec_module'):\n"
    "            return found\n"
    "        load = found.loader.exec_module\n"
    "        def exec_module(module):\n"
    "            load(module)\n"
    "            chosen = module._default_context\n"
    "            if chosen._actual_context is None and 'spawn' in module._concrete_contexts:\n"
    "                chosen._default_context = module._concrete_contexts['spawn']\n"
    "        found.loader.exec_module = exec_module\n"
    "        return found\n"
    "if 'multiprocessing.context' not in sys.modules:\n"
    "    sys.meta_path.insert(0, SpawnByDefault())\n";

}  // namespace

void reset_jvm_signals_in_forked_children() {
  static bool registered = false;  // the handler stays for the life of the library
  if (registered) return;
  registered = pthread_atfork(nullptr, nullptr, &in_forked_child) == 0;
}

void prefer_spawn_for_multiprocessing() { run_statements(kSpawnByDefault); }

}  // namespace xanpy
