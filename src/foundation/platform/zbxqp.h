// Directory listing: the entries of one directory, or of every directory that an environment
// variable names, read in order.
//
// A listing is opened by a name: when an environment variable of that name is set and not
// empty, its value names the directories; otherwise the name itself does. Either way the text
// may hold several directories separated by ":", which are listed one after the other. Within
// a directory the entries come in byte order of their names; only regular files (or links to
// them) are listed.
// Ownership: the caller closes each listing it opened; an entry belongs to its listing and is
// valid until the next zbxqprdd or zbxqpcld on it.
// Thread-safety: a listing is used by one thread at a time; distinct listings are independent.
#ifndef ZWB_FOUNDATION_PLATFORM_ZBXQP_H_
#define ZWB_FOUNDATION_PLATFORM_ZBXQP_H_

#include <cstddef>

struct ZBXQP_Listing;
struct ZBXQP_Entry;

inline constexpr std::size_t ZBXQP_NAME_MAX = 255;  // longest entry name, without the NUL

// Opens a listing by variable name or directory path; `mode` must be 'R'. Returns 0; 6 for a
// bad argument; 8 when none of the directories can be read (each unreadable one is traced).
// `*listing` is null on failure.
[[nodiscard]] int zbxqpopd(const char* name, char mode, ZBXQP_Listing** listing);
// The next entry: its name goes to `entryName` (at least ZBXQP_NAME_MAX + 1 bytes) and the
// entry to `*entry`. Returns 0, or 5 when no entry is left (`*entry` null, name empty).
int zbxqprdd(ZBXQP_Listing* listing, char* entryName, ZBXQP_Entry** entry);
// The directory in which the entry lies, into `directory` (`size` bytes, cut to fit).
// Returns 0, or 5 for a null entry or buffer.
int zbxqpqdr(ZBXQP_Entry* entry, char* directory, std::size_t size);
// Closes the listing. Returns 0, or 2 for a null listing.
int zbxqpcld(ZBXQP_Listing* listing);

#endif  // ZWB_FOUNDATION_PLATFORM_ZBXQP_H_
