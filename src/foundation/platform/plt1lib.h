// Outside libraries loaded on first use. libcurl (the SOAP client, mail) and libpq (PostgreSQL
// stores) each pull in some twenty further libraries; linked, they are all mapped and relocated
// at every start, which was half of the time from exec to the first answered request. Loaded
// when a feature first needs them, a process that never uses the feature never maps them.
//
// Thread-safety: safe from any thread. A library once loaded stays loaded for the life of the
// process (it may hold threads and exit handlers of its own).
#ifndef ZWB_FOUNDATION_PLATFORM_PLT1LIB_H_
#define ZWB_FOUNDATION_PLATFORM_PLT1LIB_H_

#include <string>

// An opened library whose functions are bound one by one into a table of typed pointers.
class PLT1_Library {
 public:
  // Opens the library that the setting `setting` names (a soname or a path), `soname` when
  // it is unset or empty; all its symbols are bound at once (a missing dependency fails here,
  // never in a later call).
  PLT1_Library(const char* setting, const char* soname);
  ~PLT1_Library();  // closes the library unless Keep was called
  PLT1_Library(const PLT1_Library&) = delete;
  PLT1_Library& operator=(const PLT1_Library&) = delete;

  // Binds the function `name` into `*slot` (null when missing; the first miss is the failure).
  template <typename F>
  void Bind(F* slot, const char* name) {
    *slot = reinterpret_cast<F>(Symbol(name));
  }
  // True when the library opened and every bound function was found.
  bool ok() const { return failure_.empty(); }
  // "libcurl.so.4 cannot be loaded: <reason>", or empty.
  const std::string& failure() const { return failure_; }
  // Leaves the library loaded after the object goes.
  void Keep() { handle_ = nullptr; }
  // Keeps the library when it is ok; otherwise traces "<lost>: <failure>" as an error.
  // Returns the failure (empty when ok).
  std::string Settle(const char* lost);

 private:
  void* Symbol(const char* name);

  std::string name_;
  void* handle_ = nullptr;
  std::string failure_;
};

#endif  // ZWB_FOUNDATION_PLATFORM_PLT1LIB_H_
