#ifndef XANPY_EXAMPLES_GLUE_GIL_SCOPE_H
#define XANPY_EXAMPLES_GLUE_GIL_SCOPE_H

#include <Python.h>

namespace xancaller {

// Holds the interpreter lock for its lifetime (PyGILState_Ensure/Release), on
// any thread. The interpreter must be running when it is made.
class GilScope {
 public:
  GilScope() noexcept : state_(PyGILState_Ensure()) {}
  ~GilScope() { PyGILState_Release(state_); }
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace xancaller

#endif  // XANPY_EXAMPLES_GLUE_GIL_SCOPE_H
