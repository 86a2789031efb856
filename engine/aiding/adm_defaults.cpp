// The seven aiding types the engine registers with the manager: buffers,
// callbacks of the collections, request ids and default periods. Kept apart
// from the manager so that the manager itself depends on no collection.
#include "engine/aiding/adm.h"
#include "engine/aiding/almanac.h"
#include "engine/aiding/ephemeris.h"
#include "engine/aiding/gps_bits.h"
#include "engine/aiding/ionosphere.h"
#include "engine/aiding/tlm.h"

namespace {

// Two rows of the table below share this set: the almanac row, whose buffer is a
// VlAgpsAlmanacCollection, and the built-in almanac row, which has size 0. For the second one the
// callbacks receive a null buffer, so each of these five functions must check pData before it
// touches the collection. The designators have to stay in the order in which VlAdmCallbacks
// declares its fields, since C++ rejects them out of order.
constexpr VlAdmCallbacks kAlmanac = {.GetTime = VlAidingAlmanacGetTime,
                                     .Set = VlAidingAlmanacSet,
                                     .Clear = VlAidingAlmanacClear,
                                     .IsRequired = VlAidingAlmanacIsRequired,
                                     .IsExpired = VlAidingAlmanacIsExpired};
// Serves both the ephemeris and the SA-ephemeris rows. Each row asks for a buffer of its own, so
// pData is what tells the two data sets apart; a callback that kept state outside that buffer
// would mix them.
constexpr VlAdmCallbacks kEphemeris = {.GetTime = VlAidingEphemerisGetTime,
                                       .Set = VlAidingEphemerisSet,
                                       .Clear = VlAidingEphemerisClear,
                                       .IsRequired = VlAidingEphemerisIsRequired,
                                       .IsExpired = VlAidingEphemerisIsExpired};
// IsRequired and IsExpired have the same function type, so the compiler would accept them swapped.
// Here the mix-up would matter a great deal: the ionosphere's update period is 7200 s (2 hours),
// while its expiration period is 94348800 s (1092 days).
constexpr VlAdmCallbacks kIonosphere = {.GetTime = VlAidingIonosphereGetTime,
                                        .Set = VlAidingIonosphereSet,
                                        .Clear = VlAidingIonosphereClear,
                                        .IsRequired = VlAidingIonosphereIsRequired,
                                        .IsExpired = VlAidingIonosphereIsExpired};
// These callbacks work with the one type whose update and expiration periods are equal, 604800 s
// or 7 days each. The other rows have an update period shorter than the expiration period, which
// leaves time to fetch new data while the old is still usable.
constexpr VlAdmCallbacks kBits = {.GetTime = VlAidingBitsGetTime,
                                  .Set = VlAidingBitsSet,
                                  .Clear = VlAidingBitsClear,
                                  .IsRequired = VlAidingBitsIsRequired,
                                  .IsExpired = VlAidingBitsIsExpired};
// The pData these functions receive is the buffer sized by the TLM row, so they and that row's
// sizeof(VlAgpsTlmCollection) must change together.
constexpr VlAdmCallbacks kTlm = {.GetTime = VlAidingTlmGetTime,
                                 .Set = VlAidingTlmSet,
                                 .Clear = VlAidingTlmClear,
                                 .IsRequired = VlAidingTlmIsRequired,
                                 .IsExpired = VlAidingTlmIsExpired};

}  // namespace

// The header's extern declaration gives this const array external linkage; without that include it
// would be local to this file. The index fixes the type bit: SA-ephemeris at 14 stands for 1 << 13
// = 8192, which is outside the default allowed mask 0xE0F. Row order matters on failure, because
// registration stops there and the later rows stay unregistered. A field left out of a row becomes
// zero without an error, and a zero refreshPeriod turns automatic refresh off. The last two rows
// use one request id for both the initial request and the refresh, while the others have a
// separate message for each.
const VlAdmRegistration gVlAdmDefaultRegistrations[] = {
    {.index = VL_ADM_ENTRY_ALMANAC,
     .name = "Almanac",
     .size = sizeof(VlAgpsAlmanacCollection),
     .callbacks = kAlmanac,
     .refreshRequestId = VlMsgRequestId(VL_MSG_ALMANAC),
     .initialRequestId = VlMsgRequestId(VL_MSG_INITIAL_ALMANAC),
     .expirationPeriod = VLAGPS_DEFAULT_ALMANAC_EXPIRATION_PERIOD,
     .updatePeriod = VLAGPS_DEFAULT_ALMANAC_UPDATE_PERIOD,
     .pendingPeriod = VLAGPS_DEFAULT_ALMANAC_PENDING_REQUEST_PERIOD,
     .refreshPeriod = VLAGPS_DEFAULT_ALMANAC_REFRESH_PERIOD},
    {.index = VL_ADM_ENTRY_EPHEMERIS,
     .name = "Ephemeris",
     .size = sizeof(VlAgpsEphemerisCollection),
     .callbacks = kEphemeris,
     .refreshRequestId = VlMsgRequestId(VL_MSG_EPHEMERIS),
     .initialRequestId = VlMsgRequestId(VL_MSG_INITIAL_EPHEMERIS),
     .expirationPeriod = VLAGPS_DEFAULT_EPHEMERIS_EXPIRATION_PERIOD,
     .updatePeriod = VLAGPS_DEFAULT_EPHEMERIS_UPDATE_PERIOD,
     .pendingPeriod = VLAGPS_DEFAULT_EPHEMERIS_PENDING_REQUEST_PERIOD,
     .refreshPeriod = VLAGPS_DEFAULT_EPHEMERIS_REFRESH_PERIOD},
    {.index = VL_ADM_ENTRY_IONOSPHERE,
     .name = "Ionosphere",
     .size = sizeof(VlAgpsIonosphere),
     .callbacks = kIonosphere,
     .refreshRequestId = VlMsgRequestId(VL_MSG_IONOSPHERE),
     .initialRequestId = VlMsgRequestId(VL_MSG_INITIAL_IONOSPHERE),
     .expirationPeriod = VLAGPS_DEFAULT_IONOSPHERE_EXPIRATION_PERIOD,
     .updatePeriod = VLAGPS_DEFAULT_IONOSPHERE_UPDATE_PERIOD,
     .pendingPeriod = VLAGPS_DEFAULT_IONOSPHERE_PENDING_REQUEST_PERIOD,
     .refreshPeriod = VLAGPS_DEFAULT_IONOSPHERE_REFRESH_PERIOD},
    {.index = VL_ADM_ENTRY_BITS,
     .name = "Bits",
     .size = sizeof(VlGpsBits),
     .callbacks = kBits,
     .refreshRequestId = VlMsgRequestId(VL_MSG_BITS),
     .initialRequestId = VlMsgRequestId(VL_MSG_INITIAL_BITS),
     .expirationPeriod = VLAGPS_DEFAULT_BITS_EXPIRATION_PERIOD,
     .updatePeriod = VLAGPS_DEFAULT_BITS_UPDATE_PERIOD,
     .pendingPeriod = VLAGPS_DEFAULT_BITS_PENDING_REQUEST_PERIOD,
     .refreshPeriod = VLAGPS_DEFAULT_BITS_REFRESH_PERIOD},
    {.index = VL_ADM_ENTRY_TLM,
     .name = "TLM",
     .size = sizeof(VlAgpsTlmCollection),
     .callbacks = kTlm,
     .refreshRequestId = VlMsgRequestId(VL_MSG_TLM),
     .initialRequestId = VlMsgRequestId(VL_MSG_INITIAL_TLM),
     .expirationPeriod = VLAGPS_DEFAULT_TLM_EXPIRATION_PERIOD,
     .updatePeriod = VLAGPS_DEFAULT_TLM_UPDATE_PERIOD,
     .pendingPeriod = VLAGPS_DEFAULT_TLM_PENDING_REQUEST_PERIOD,
     .refreshPeriod = VLAGPS_DEFAULT_TLM_REFRESH_PERIOD},
    // No buffer: the entry is there for its request id (the file protocol
    // answers HCA with an almanac collection).
    {.index = VL_ADM_ENTRY_HARD_CODED_ALMANAC,
     .name = "HardCodedAlmanac",
     .size = 0,
     .callbacks = kAlmanac,
     .refreshRequestId = VlMsgRequestId(VL_MSG_HCA),
     .initialRequestId = VlMsgRequestId(VL_MSG_HCA),
     .expirationPeriod = VLAGPS_DEFAULT_ALMANAC_EXPIRATION_PERIOD,
     .updatePeriod = VLAGPS_DEFAULT_ALMANAC_UPDATE_PERIOD,
     .pendingPeriod = VLAGPS_DEFAULT_ALMANAC_PENDING_REQUEST_PERIOD,
     .refreshPeriod = VLAGPS_DEFAULT_ALMANAC_REFRESH_PERIOD},
    {.index = VL_ADM_ENTRY_SA_EPHEMERIS,
     .name = "SAEphemeris",
     .size = sizeof(VlAgpsEphemerisCollection),
     .callbacks = kEphemeris,
     .refreshRequestId = VlMsgRequestId(VL_MSG_SA_EPHEMERIS),
     .initialRequestId = VlMsgRequestId(VL_MSG_SA_EPHEMERIS),
     .expirationPeriod = VLAGPS_DEFAULT_EPHEMERIS_EXPIRATION_PERIOD,
     .updatePeriod = VLAGPS_DEFAULT_EPHEMERIS_UPDATE_PERIOD,
     .pendingPeriod = VLAGPS_DEFAULT_EPHEMERIS_PENDING_REQUEST_PERIOD,
     .refreshPeriod = VLAGPS_DEFAULT_EPHEMERIS_REFRESH_PERIOD},
};

// Computed here because the header declares the array without a bound, so sizeof cannot be applied
// to it elsewhere. The total size divided by the size of one row gives 7 and follows the table
// when rows are added or removed.
const uint32_t gVlAdmDefaultRegistrationCount =
    sizeof(gVlAdmDefaultRegistrations) / sizeof(gVlAdmDefaultRegistrations[0]);
