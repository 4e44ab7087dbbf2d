/*
 * Grades how well an offered language tag answers a wanted one. Whole tags are compared first,
 * without case; only when they differ is each cut to its primary subtag, turned into a two-letter
 * code where the table has one, and compared again. The table is constant and nothing is kept
 * between calls. The grading does not read the listener's setting itself: the wanted tag is an
 * argument, and the setting has its own accessor.
 */
#include "formats/AudioLanguage.h"

#include "config/SettingsKeys.h"
#include "core/StringConversions.h"

#include <algorithm>
#include <iterator>

namespace plenkor {
namespace {

// The lookup is a binary search on `three`, so entries must stay in ascending order and in lower
// case; one out of place can make its own code or others go unfound.
struct ThreeLetterCode {
  const char* three;
  const char* two;
};

// Every three-letter code of a language that has a two-letter one too, in
// both of its forms where it has two ("fre" and "fra"), in code order.
constexpr ThreeLetterCode kThreeLetterCodes[] = {
    {"aar", "aa"}, {"abk", "ab"}, {"afr", "af"}, {"aka", "ak"}, {"alb", "sq"}, {"amh", "am"},
    {"ara", "ar"}, {"arg", "an"}, {"arm", "hy"}, {"asm", "as"}, {"ava", "av"}, {"ave", "ae"},
    {"aym", "ay"}, {"aze", "az"}, {"bak", "ba"}, {"bam", "bm"}, {"baq", "eu"}, {"bel", "be"},
    {"ben", "bn"}, {"bih", "bh"}, {"bis", "bi"}, {"bod", "bo"}, {"bos", "bs"}, {"bre", "br"},
    {"bul", "bg"}, {"bur", "my"}, {"cat", "ca"}, {"ces", "cs"}, {"cha", "ch"}, {"che", "ce"},
    {"chi", "zh"}, {"chu", "cu"}, {"chv", "cv"}, {"cor", "kw"}, {"cos", "co"}, {"cre", "cr"},
    {"cym", "cy"}, {"cze", "cs"}, {"dan", "da"}, {"deu", "de"}, {"div", "dv"}, {"dut", "nl"},
    {"dzo", "dz"}, {"ell", "el"}, {"eng", "en"}, {"epo", "eo"}, {"est", "et"}, {"eus", "eu"},
    {"ewe", "ee"}, {"fao", "fo"}, {"fas", "fa"}, {"fij", "fj"}, {"fin", "fi"}, {"fra", "fr"},
    {"fre", "fr"}, {"fry", "fy"}, {"ful", "ff"}, {"geo", "ka"}, {"ger", "de"}, {"gla", "gd"},
    {"gle", "ga"}, {"glg", "gl"}, {"glv", "gv"}, {"gre", "el"}, {"grn", "gn"}, {"guj", "gu"},
    {"hat", "ht"}, {"hau", "ha"}, {"heb", "he"}, {"her", "hz"}, {"hin", "hi"}, {"hmo", "ho"},
    {"hrv", "hr"}, {"hun", "hu"}, {"hye", "hy"}, {"ibo", "ig"}, {"ice", "is"}, {"ido", "io"},
    {"iii", "ii"}, {"iku", "iu"}, {"ile", "ie"}, {"ina", "ia"}, {"ind", "id"}, {"ipk", "ik"},
    {"isl", "is"}, {"ita", "it"}, {"jav", "jv"}, {"jpn", "ja"}, {"kal", "kl"}, {"kan", "kn"},
    {"kas", "ks"}, {"kat", "ka"}, {"kau", "kr"}, {"kaz", "kk"}, {"khm", "km"}, {"kik", "ki"},
    {"kin", "rw"}, {"kir", "ky"}, {"kom", "kv"}, {"kon", "kg"}, {"kor", "ko"}, {"kua", "kj"},
    {"kur", "ku"}, {"lao", "lo"}, {"lat", "la"}, {"lav", "lv"}, {"lim", "li"}, {"lin", "ln"},
    {"lit", "lt"}, {"ltz", "lb"}, {"lub", "lu"}, {"lug", "lg"}, {"mac", "mk"}, {"mah", "mh"},
    {"mal", "ml"}, {"mao", "mi"}, {"mar", "mr"}, {"may", "ms"}, {"mkd", "mk"}, {"mlg", "mg"},
    {"mlt", "mt"}, {"mon", "mn"}, {"mri", "mi"}, {"msa", "ms"}, {"mya", "my"}, {"nau", "na"},
    {"nav", "nv"}, {"nbl", "nr"}, {"nde", "nd"}, {"ndo", "ng"}, {"nep", "ne"}, {"nld", "nl"},
    {"nno", "nn"}, {"nob", "nb"}, {"nor", "no"}, {"nya", "ny"}, {"oci", "oc"}, {"oji", "oj"},
    {"ori", "or"}, {"orm", "om"}, {"oss", "os"}, {"pan", "pa"}, {"per", "fa"}, {"pli", "pi"},
    {"pol", "pl"}, {"por", "pt"}, {"pus", "ps"}, {"que", "qu"}, {"roh", "rm"}, {"ron", "ro"},
    {"rum", "ro"}, {"run", "rn"}, {"rus", "ru"}, {"sag", "sg"}, {"san", "sa"}, {"sin", "si"},
    {"slk", "sk"}, {"slo", "sk"}, {"slv", "sl"}, {"sme", "se"}, {"smo", "sm"}, {"sna", "sn"},
    {"snd", "sd"}, {"som", "so"}, {"sot", "st"}, {"spa", "es"}, {"sqi", "sq"}, {"srd", "sc"},
    {"srp", "sr"}, {"ssw", "ss"}, {"sun", "su"}, {"swa", "sw"}, {"swe", "sv"}, {"tah", "ty"},
    {"tam", "ta"}, {"tat", "tt"}, {"tel", "te"}, {"tgk", "tg"}, {"tgl", "tl"}, {"tha", "th"},
    {"tib", "bo"}, {"tir", "ti"}, {"ton", "to"}, {"tsn", "tn"}, {"tso", "ts"}, {"tuk", "tk"},
    {"tur", "tr"}, {"twi", "tw"}, {"uig", "ug"}, {"ukr", "uk"}, {"urd", "ur"}, {"uzb", "uz"},
    {"ven", "ve"}, {"vie", "vi"}, {"vol", "vo"}, {"wel", "cy"}, {"wln", "wa"}, {"wol", "wo"},
    {"xho", "xh"}, {"yid", "yi"}, {"yor", "yo"}, {"zha", "za"}, {"zho", "zh"}, {"zul", "zu"}};

// Some manifests write "fr_FR", and many the three-letter code of the
// language ("fre", "fra"): the language's two-letter code stands for both.
std::string primarySubtag(const std::string& tag) {
  // Without a separator find_first_of gives npos and substr takes the whole tag. "fr_FR" becomes
  // "fr", and "-FR" becomes an empty string.
  std::string primary = asciiLowered(tag.substr(0, tag.find_first_of("-_")));
  if (primary.size() != 3) return primary;
  const auto* const end = std::end(kThreeLetterCodes);
  // The comparison is by characters, not by pointer, because one side is a std::string. The search
  // gives the first entry not below the wanted code, which need not be equal: "frm" lands on
  // "fry".
  const auto* const found = std::lower_bound(
      std::begin(kThreeLetterCodes), end, primary,
      [](const ThreeLetterCode& code, const std::string& wanted) { return code.three < wanted; });
  // The end test must come first, since a code after "zul" such as "zzz" finds no entry to read. A
  // code that is not in the table is returned as it is, so it can still match itself.
  return found != end && found->three == primary ? std::string(found->two) : primary;
}

}  // namespace

// The result is the same if the two tags are swapped. "fre-CA" against "fr" gives kPrimarySubtag,
// and so does "pt-BR" against "pt-PT", because differing regions do not count against a match.
LanguageMatch matchLanguage(const std::string& offered, const std::string& preferred) {
  // Two empty tags would otherwise compare equal below and count as kExact.
  if (offered.empty() || preferred.empty()) return LanguageMatch::kNone;
  // Separators are not made alike here, so "fr_FR" against "fr-FR" is no exact match and gets
  // kPrimarySubtag further down.
  if (asciiLowered(offered) == asciiLowered(preferred)) return LanguageMatch::kExact;
  const std::string primary = primarySubtag(offered);
  // Tags that begin with a separator, such as "-FR" and "_US", both have an empty primary subtag
  // and must not match on that.
  if (!primary.empty() && primary == primarySubtag(preferred)) return LanguageMatch::kPrimarySubtag;
  return LanguageMatch::kNone;
}

std::string preferredAudioLanguage() { return settings::kDeviceAudioLanguage.get(); }

}  // namespace plenkor
