// Which adaptation sets of a period make the track. Each set is a ladder of
// its own: its representations are qualities of one audio, and another set
// is other audio (another language, another role such as commentary, or
// another encode), never another quality of the same audio. The track keeps
// one set from its first sample to its last.
//
// Only sets the engine can play count (their container and codec). Among
// those the language asked for by the setting "zarnel.device.audioLanguage"
// wins, an exactly written tag before one of the same primary subtag (see
// AudioLanguage.h); else the first set whose Role is "main"; else the first
// set listed. A set's language is its own `lang`, or else that of its first
// representation that has one.
//
// The service's own tiers are the exception: sets that carry its track-type
// property (SD and HD) are qualities of the same audio and are kept
// together, as long as they share the chosen set's language and role.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace plenkor {

struct DashAdaptationSetTraits {
  std::string lang;
  // Role values of the scheme "urn:mpeg:dash:role:2011".
  std::vector<std::string> roles;
  // Why the engine cannot play the set; empty when it can.
  std::string refusal;
  // Whether it carries the service's track-type property.
  bool serviceTier = false;
};

// The positions of the sets kept, in their order; empty when no set can be
// played (each set's `refusal` says why).
std::vector<size_t> chooseAdaptationSets(const std::vector<DashAdaptationSetTraits>& sets,
                                         const std::string& preferredLanguage);

// The sets that may take the place of the chosen ones should they turn out
// unplayable after all (a segment index that cannot be read), in the order
// to try them: the other playable sets of the chosen set's language (by
// primary subtag), then the other playable sets, each in the order listed.
// The service's tiers are no fallback: they are chosen together.
std::vector<size_t> fallbackAdaptationSets(const std::vector<DashAdaptationSetTraits>& sets,
                                           const std::vector<size_t>& chosen);

// Why the engine cannot play media of this MIME type and codecs text (each
// as a set or representation writes it, either may be empty: not said);
// empty when it can.
std::string dashMediaRefusal(const std::string& mimeType, const std::string& codecs);

// One line naming each set's refusal, for a period none of whose sets can
// be played.
std::string noPlayableSetReason(const std::vector<DashAdaptationSetTraits>& sets);

}  // namespace plenkor
