/*
 * Decides which adaptation sets make up the track, working with positions in the caller's list.
 * dashMediaRefusal turns a MIME type and codecs text into a reason, or an empty string when both
 * are playable. The choosing functions look only at the refusal strings already in the traits, so
 * these must be filled in first. fallbackAdaptationSets then takes the positions that
 * chooseAdaptationSets returned, with the same list of sets.
 */
#include "formats/DashAdaptationSetChoice.h"

#include "core/StringConversions.h"
#include "formats/AudioLanguage.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>

namespace plenkor {
namespace {

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks must leave here, since substr throws for a start of npos.
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool hasRole(const DashAdaptationSetTraits& set, const std::string& role) {
  return std::find(set.roles.begin(), set.roles.end(), role) != set.roles.end();
}

// What tells two sets' audio apart: the language, and a role other than
// "main" (a set without a role is the main audio of its language).
std::string audioKey(const DashAdaptationSetTraits& set) {
  std::string role;
  // Only the first role other than "main" counts: "main" with "commentary" gives the same key as
  // "commentary" alone.
  for (const std::string& each : set.roles) {
    if (each != "main") {
      role = each;
      break;
    }
  }
  return asciiLowered(set.lang) + '\n' + role;
}

// The decoder an RFC 6381 codecs entry names in an MP4 file; AV_CODEC_ID_NONE
// for one the engine does not know.
AVCodecID codecOf(const std::string& entry) {
  const std::string codec = asciiLowered(entry);
  // Without a dot, find gives npos and substr keeps the whole text, so "ec-3" stays as it is.
  const std::string fourcc = codec.substr(0, codec.find('.'));
  if (fourcc == "mp4a") {
    // The object type after "mp4a.": 40 AAC, 69 and 6b MPEG audio, a5 AC-3,
    // a6 E-AC-3; none written means AAC.
    const size_t dot = codec.find('.');
    // Two characters are enough: "mp4a.40.2" gives "40", and the profile after it is not looked
    // at. "mp4a." gives an empty type, which is refused.
    const std::string type = dot == std::string::npos ? "40" : codec.substr(dot + 1, 2);
    if (type == "40" || type == "66" || type == "67" || type == "68") return AV_CODEC_ID_AAC;
    if (type == "69" || type == "6b") return AV_CODEC_ID_MP3;
    if (type == "a5") return AV_CODEC_ID_AC3;
    if (type == "a6") return AV_CODEC_ID_EAC3;
    return AV_CODEC_ID_NONE;
  }
  if (fourcc == "flac") return AV_CODEC_ID_FLAC;
  if (fourcc == "opus") return AV_CODEC_ID_OPUS;
  if (fourcc == "ac-3") return AV_CODEC_ID_AC3;
  // "ec+3": E-AC-3 carrying object audio, whose core any E-AC-3 decoder plays.
  if (fourcc == "ec-3" || fourcc == "ec+3") return AV_CODEC_ID_EAC3;
  if (fourcc == "mp3") return AV_CODEC_ID_MP3;
  if (fourcc == "alac") return AV_CODEC_ID_ALAC;
  return AV_CODEC_ID_NONE;
}

}  // namespace

std::string dashMediaRefusal(const std::string& mimeType, const std::string& codecs) {
  // The DASH road reads fragmented MP4 only (its boxes time and index the
  // segments).
  const std::string container = asciiLowered(trimmed(mimeType.substr(0, mimeType.find(';'))));
  // Parameters are cut off by now, so "Audio/MP4; x=1" is compared as "audio/mp4".
  if (!container.empty() && container != "audio/mp4" && container != "video/mp4" &&
      container != "application/mp4") {
    return "its container " + container + " is not MP4";
  }
  size_t at = 0;
  // The min turns a missing comma into the end of the text, which also ends the loop. For
  // "mp4a.40.2,ec-3" (14 characters) the commas are 9 and 14, so at goes 0, 10, 15. Empty entries
  // are skipped, and one refused entry refuses the whole text.
  while (at <= codecs.size()) {
    const size_t comma = std::min(codecs.find(',', at), codecs.size());
    const std::string entry = trimmed(codecs.substr(at, comma - at));
    at = comma + 1;
    if (entry.empty()) continue;
    const AVCodecID id = codecOf(entry);
    if (id == AV_CODEC_ID_NONE) return "its codec " + entry + " is not one the engine decodes";
    // Which decoders exist depends on how libavcodec was built, so a known id alone is not enough.
    if (avcodec_find_decoder(id) == nullptr)
      return "its codec " + entry + " has no decoder in this build";
  }
  return std::string();
}

std::vector<size_t> chooseAdaptationSets(const std::vector<DashAdaptationSetTraits>& sets,
                                         const std::string& preferredLanguage) {
  std::vector<size_t> playable;
  for (size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].refusal.empty()) playable.push_back(i);
  }
  if (playable.empty()) return {};
  const auto firstWhere = [&](auto accepts) {
    for (const size_t i : playable) {
      if (accepts(sets[i])) return i;
    }
    // The size of the list stands for "none found", as no set has that position.
    return sets.size();
  };
  size_t chosen = sets.size();
  // The whole list is searched for an exact match before a primary subtag is accepted, so a later
  // exact set beats an earlier partial one.
  for (const LanguageMatch wanted : {LanguageMatch::kExact, LanguageMatch::kPrimarySubtag}) {
    if (chosen != sets.size() || preferredLanguage.empty()) break;
    chosen = firstWhere([&](const DashAdaptationSetTraits& set) {
      return matchLanguage(set.lang, preferredLanguage) == wanted;
    });
  }
  if (chosen == sets.size())
    chosen = firstWhere([](const DashAdaptationSetTraits& set) { return hasRole(set, "main"); });
  if (chosen == sets.size()) chosen = playable.front();
  if (!sets[chosen].serviceTier) return {chosen};
  // The chosen set matches its own key, so the result holds at least that one.
  const std::string key = audioKey(sets[chosen]);
  std::vector<size_t> kept;
  for (const size_t i : playable) {
    if (sets[i].serviceTier && audioKey(sets[i]) == key) kept.push_back(i);
  }
  return kept;
}

std::vector<size_t> fallbackAdaptationSets(const std::vector<DashAdaptationSetTraits>& sets,
                                           const std::vector<size_t>& chosen) {
  if (chosen.empty() || chosen.front() >= sets.size()) return {};
  // The first chosen set speaks for all: tiers kept together share their language apart from
  // letter case.
  const std::string& language = sets[chosen.front()].lang;
  std::vector<size_t> sameLanguage;
  std::vector<size_t> others;
  for (size_t i = 0; i < sets.size(); ++i) {
    if (!sets[i].refusal.empty() || sets[i].serviceTier ||
        std::find(chosen.begin(), chosen.end(), i) != chosen.end()) {
      continue;
    }
    // The plain comparison also pairs two sets that both name no language.
    const bool same =
        asciiLowered(sets[i].lang) == asciiLowered(language) ||
        (!language.empty() && matchLanguage(sets[i].lang, language) != LanguageMatch::kNone);
    (same ? sameLanguage : others).push_back(i);
  }
  sameLanguage.insert(sameLanguage.end(), others.begin(), others.end());
  return sameLanguage;
}

std::string noPlayableSetReason(const std::vector<DashAdaptationSetTraits>& sets) {
  std::string reason = "No adaptation set can be played:";
  for (size_t i = 0; i < sets.size(); ++i) {
    // Positions are shown from 1, giving "set 1: ...; set 2: ...".
    reason += (i == 0 ? " set " : "; set ") + std::to_string(i + 1) + ": " + sets[i].refusal;
  }
  return reason;
}

}  // namespace plenkor
