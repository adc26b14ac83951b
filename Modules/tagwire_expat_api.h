// tagwire_expat_api.h: the Expat entry points the module uses only where Expat has them, and
// how this build reaches Expat.
//
// A bundled build (TAGWIRE_EXPAT_BUNDLED) links Expat statically, hidden behind the module's
// version script: the entry points the build found are the ones it runs with. A build against
// a system's shared libexpat may be loaded beside an older build of the same release than the
// one it was compiled against (distributions backport these entry points in security
// updates), so there each one is a weak reference, null where the loaded library lacks it.
// Every use goes through the aliases below and tests them for null.
#ifndef TAGWIRE_EXPAT_API_H
#define TAGWIRE_EXPAT_API_H

#include <cstdint>

#include <expat.h>

#ifndef TAGWIRE_EXPAT_BUNDLED
#ifdef TAGWIRE_HAVE_SET_REPARSE_DEFERRAL
#pragma weak XML_SetReparseDeferralEnabled
#endif
#ifdef TAGWIRE_HAVE_SET_HASH_SALT_16_BYTES
#pragma weak XML_SetHashSalt16Bytes
#endif
#ifdef TAGWIRE_HAVE_BILLION_LAUGHS_MAXIMUM_AMPLIFICATION
#pragma weak XML_SetBillionLaughsAttackProtectionMaximumAmplification
#endif
#ifdef TAGWIRE_HAVE_BILLION_LAUGHS_ACTIVATION_THRESHOLD
#pragma weak XML_SetBillionLaughsAttackProtectionActivationThreshold
#endif
#ifdef TAGWIRE_HAVE_ALLOC_TRACKER_MAXIMUM_AMPLIFICATION
#pragma weak XML_SetAllocTrackerMaximumAmplification
#endif
#ifdef TAGWIRE_HAVE_ALLOC_TRACKER_ACTIVATION_THRESHOLD
#pragma weak XML_SetAllocTrackerActivationThreshold
#endif
#endif

namespace tagwire::expat_api {

using ReparseDeferralSetter = XML_Bool(XMLCALL *)(XML_Parser, XML_Bool);
using HashSalt16Setter = XML_Bool(XMLCALL *)(XML_Parser, const uint8_t *);
using FactorSetter = XML_Bool(XMLCALL *)(XML_Parser, float);
using ThresholdSetter = XML_Bool(XMLCALL *)(XML_Parser, unsigned long long);

// Each is null where the build found no such entry point, and (system linkage only) where the
// Expat loaded lacks it. Address constants, so tables holding them stay constant-initialised.
#ifdef TAGWIRE_HAVE_SET_REPARSE_DEFERRAL
constexpr ReparseDeferralSetter set_reparse_deferral = XML_SetReparseDeferralEnabled;
#else
constexpr ReparseDeferralSetter set_reparse_deferral = nullptr;
#endif
#ifdef TAGWIRE_HAVE_SET_HASH_SALT_16_BYTES
constexpr HashSalt16Setter set_hash_salt_16_bytes = XML_SetHashSalt16Bytes;
#else
constexpr HashSalt16Setter set_hash_salt_16_bytes = nullptr;
#endif
#ifdef TAGWIRE_HAVE_BILLION_LAUGHS_MAXIMUM_AMPLIFICATION
constexpr FactorSetter billion_laughs_factor =
    XML_SetBillionLaughsAttackProtectionMaximumAmplification;
#else
constexpr FactorSetter billion_laughs_factor = nullptr;
#endif
#ifdef TAGWIRE_HAVE_BILLION_LAUGHS_ACTIVATION_THRESHOLD
constexpr ThresholdSetter billion_laughs_threshold =
    XML_SetBillionLaughsAttackProtectionActivationThreshold;
#else
constexpr ThresholdSetter billion_laughs_threshold = nullptr;
#endif
#ifdef TAGWIRE_HAVE_ALLOC_TRACKER_MAXIMUM_AMPLIFICATION
constexpr FactorSetter alloc_tracker_factor = XML_SetAllocTrackerMaximumAmplification;
#else
constexpr FactorSetter alloc_tracker_factor = nullptr;
#endif
#ifdef TAGWIRE_HAVE_ALLOC_TRACKER_ACTIVATION_THRESHOLD
constexpr ThresholdSetter alloc_tracker_threshold = XML_SetAllocTrackerActivationThreshold;
#else
constexpr ThresholdSetter alloc_tracker_threshold = nullptr;
#endif

// Whether an entry point above is there. A function: in a bundled build the compiler knows
// the answer and would warn at a comparison written out.
template <typename Entry>
constexpr bool present(Entry entry) noexcept {
    return entry != nullptr;
}

// Expat's names for them, for tagwire.expat_missing and for the messages that name one.
namespace names {
constexpr const char reparse_deferral[] = "XML_SetReparseDeferralEnabled";
constexpr const char hash_salt_16_bytes[] = "XML_SetHashSalt16Bytes";
constexpr const char billion_laughs_factor[] =
    "XML_SetBillionLaughsAttackProtectionMaximumAmplification";
constexpr const char billion_laughs_threshold[] =
    "XML_SetBillionLaughsAttackProtectionActivationThreshold";
constexpr const char alloc_tracker_factor[] = "XML_SetAllocTrackerMaximumAmplification";
constexpr const char alloc_tracker_threshold[] = "XML_SetAllocTrackerActivationThreshold";
}  // namespace names

// "bundled" or "system", as tagwire.expat_linkage says.
#ifdef TAGWIRE_EXPAT_BUNDLED
constexpr const char *linkage = "bundled";
#else
constexpr const char *linkage = "system";
#endif

// The optional entry points, by Expat's name, and whether this module runs with each.
struct OptionalEntry {
    const char *name;
    bool available;
};

constexpr int optional_count = 6;

// Asked at run time: with system linkage a weak reference resolves when the module loads.
inline void optional_entries(OptionalEntry (&out)[optional_count]) noexcept {
    out[0] = {names::reparse_deferral, present(set_reparse_deferral)};
    out[1] = {names::hash_salt_16_bytes, present(set_hash_salt_16_bytes)};
    out[2] = {names::billion_laughs_factor, present(billion_laughs_factor)};
    out[3] = {names::billion_laughs_threshold, present(billion_laughs_threshold)};
    out[4] = {names::alloc_tracker_factor, present(alloc_tracker_factor)};
    out[5] = {names::alloc_tracker_threshold, present(alloc_tracker_threshold)};
}

}  // namespace tagwire::expat_api

#endif  // TAGWIRE_EXPAT_API_H
