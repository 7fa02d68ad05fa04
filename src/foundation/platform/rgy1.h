// Alias registry: issues 32-bit aliases (request handles) that map to objects.
// Aliases are drawn at random (they are the handles clients present, so none can be guessed
// from another); an alias is unique among live registrations and never reissued while
// registered; 0 is never issued. Safe from any thread.
//
// Several servers: a server with an id (RGY1_SetServerId, 1 to RGY1_MAX_SERVER_ID) writes it
// into the top RGY1_SERVER_BITS bits of every alias it issues, so that any server of the
// group tells from a handle which server holds it; the other 28 bits are random and never
// all 0. Without an id (0, a single server) all 32 bits are random.
#ifndef ZWB_FOUNDATION_PLATFORM_RGY1_H_
#define ZWB_FOUNDATION_PLATFORM_RGY1_H_

#include <cstdint>

inline constexpr unsigned RGY1_SERVER_BITS = 4;
inline constexpr unsigned RGY1_MAX_SERVER_ID = (1u << RGY1_SERVER_BITS) - 1;

// Registers `object` under a new alias. Returns 0, or 7 when no alias is free.
int RGY1_ReserveAlias(uint32_t* alias, void* object);
// The object registered under `alias`; `*object` is left as it was when the alias is unknown.
// Returns 0, or 5 for an unknown alias.
int RGY1_ConvertAlias(uint32_t alias, void** object);
// Calls `visit` with the object registered under `alias` and `context`, with the alias's
// lock held: a release of the alias waits until it returns, so the object cannot go while it
// runs. `visit` must be short and must not call into the registry. Returns 0, or 5 for an
// unknown alias (`visit` is then not called).
int RGY1_VisitAlias(uint32_t alias, void (*visit)(void* object, void* context), void* context);
// The alias no longer maps to anything. Returns 0, or 5 for an unknown alias.
int RGY1_ReleaseAlias(uint32_t alias);

// The id written into the aliases issued from now on (set at start, before any request).
// Returns 0, or 6 for an id above RGY1_MAX_SERVER_ID (the id is then left as it was).
int RGY1_SetServerId(unsigned id);
unsigned RGY1_ServerId();
// The id of the server that issued `alias`, read from its top bits: meaningful only among
// servers that all have an id.
inline unsigned RGY1_AliasServer(uint32_t alias) { return alias >> (32 - RGY1_SERVER_BITS); }

#endif  // ZWB_FOUNDATION_PLATFORM_RGY1_H_
