// Alias registry: issues 32-bit aliases (request handles) that map to objects.
// Aliases are drawn at random (they are the handles clients present, so none can be guessed
// from another); an alias is unique among live registrations and never reissued while
// registered; 0 is never issued. Safe from any thread.
#ifndef ZWB_FOUNDATION_PLATFORM_RGY1_H_
#define ZWB_FOUNDATION_PLATFORM_RGY1_H_

#include <cstdint>

// Registers `object` under a new alias. Returns 0, or 7 when no alias is free.
int RGY1_ReserveAlias(uint32_t* alias, void* object);
// The object registered under `alias`; `*object` is left as it was when the alias is unknown.
// Returns 0, or 5 for an unknown alias.
int RGY1_ConvertAlias(uint32_t alias, void** object);
// The alias no longer maps to anything. Returns 0, or 5 for an unknown alias.
int RGY1_ReleaseAlias(uint32_t alias);

#endif  // ZWB_FOUNDATION_PLATFORM_RGY1_H_
