// Which adaptation sets of a period make the track. Sets of other languages
// (or of another role, such as commentary) are other audio, never another
// quality of the same audio: the track keeps one language from its first
// sample to its last, and its qualities are those of the chosen sets.
//
// The language asked for by the setting "zarnel.device.audioLanguage" wins
// where a set has it (compared without case, "en" also matching "en-GB");
// else the first set whose Role is "main"; else the first set listed. Sets
// with the same language and role as the chosen one (the service's SD and
// HD sets, which name neither) are qualities of the same audio and are kept
// with it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace plenkor {

struct DashAdaptationSetTraits {
  std::string lang;
  // Role values of the scheme "urn:mpeg:dash:role:2011".
  std::vector<std::string> roles;
};

// The positions of the sets kept, in their order; empty only for no sets.
std::vector<size_t> chooseAdaptationSets(const std::vector<DashAdaptationSetTraits>& sets,
                                         const std::string& preferredLanguage);

// The setting's language; empty when none is set.
std::string preferredAudioLanguage();

}  // namespace plenkor
