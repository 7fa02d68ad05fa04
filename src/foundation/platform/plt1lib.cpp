// Outside libraries loaded on first use: dlopen and dlsym.
#include "foundation/platform/plt1lib.h"

#include <dlfcn.h>

#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"

PLT1_Library::PLT1_Library(const char* setting, const char* soname) {
  const char* named = PLT1_GetEnv(setting, nullptr);
  name_ = named != nullptr && *named != '\0' ? named : soname;
  // Local: the library's symbols never take the place of others in the process.
  handle_ = dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    failure_ = name_ + " cannot be loaded: " + (reason ? reason : "unknown reason");
  }
}

PLT1_Library::~PLT1_Library() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* PLT1_Library::Symbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr && failure_.empty()) {
    failure_ = name_ + " cannot be loaded: it has no function " + name;
  }
  return symbol;
}

std::string PLT1_Library::Settle(const char* lost) {
  if (ok()) {
    Keep();
  } else {
    ZWB_TRACE_BLOCK("plt1lib");
    ZWB_TRACE(TRX1_ERROR, "%s: %s", lost, failure_.c_str());
  }
  return failure_;
}
