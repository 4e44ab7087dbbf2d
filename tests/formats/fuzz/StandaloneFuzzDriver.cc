// Runs the fuzz entry without libFuzzer (for machines without clang): replays
// every file given (or every file in a folder given), then mutates them at
// random for a bounded number of runs. Usage: driver [-runs=N] [-seed=N] PATH...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The same two entry points that libFuzzer calls, so the fuzz entry links with either driver
// unchanged.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

// Pieces of manifest text that random bytes would rarely produce.
const char* const kTokens[] = {
    "<MPD>",
    "</MPD>",
    "<Period>",
    "</Period>",
    "<AdaptationSet>",
    "</AdaptationSet>",
    "<Representation>",
    "</Representation>",
    "<SegmentList>",
    "</SegmentList>",
    "<EncodedSegmentList>",
    "</EncodedSegmentList>",
    "<SegmentTemplate>",
    "</SegmentTemplate>",
    "<SegmentTimeline>",
    "</SegmentTimeline>",
    "<S d=\"1\"/>",
    "<S t=\"1\" d=\"2\" r=\"3\"/>",
    "<SegmentURL mediaRange=\"0-99\"/>",
    "<Initialization range=\"0-9\"/>",
    "<EncodedSegmentDurations>",
    "</EncodedSegmentDurations>",
    "<SegmentDurations>",
    "</SegmentDurations>",
    "<BaseURL>",
    "</BaseURL>",
    "<ContentProtection>",
    "</ContentProtection>",
    "<cenc:pssh>",
    "</cenc:pssh>",
    "0000bb80;",
    "0000000000000000-00000000000003e7;",
    "PT1.5S",
    "P1Y2M3W4DT5H6M7.5S",
    "-",
    ";",
    "\"",
    "4294967296",
    "18446744073709551616",
    "&amp;",
    "<![CDATA[",
    "]]>",
};

// Applies one to four random edits in place, each to the result of the one before, so a single run
// can insert a token and then cut it in half.
void mutate(Input& input, const std::vector<Input>& corpus, std::mt19937_64& random) {
  const int operations = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < operations; ++i) {
    // May equal the size, so that insertions can also append. The edits that need an existing byte
    // reduce it modulo the size and skip an empty input.
    const size_t at = input.empty() ? 0 : random() % (input.size() + 1);
    switch (random() % 6) {
      case 0:
        if (!input.empty()) input[at % input.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        break;
      case 1:
        input.insert(input.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(random()));
        break;
      case 2:
        if (!input.empty()) {
          const size_t from = at % input.size();
          // Removes 1 to 32 bytes, clipped to what is left: from position 8 of 10 bytes, at most 2
          // go.
          const size_t count = std::min<size_t>(input.size() - from, 1 + random() % 32);
          input.erase(input.begin() + static_cast<ptrdiff_t>(from),
                      input.begin() + static_cast<ptrdiff_t>(from + count));
        }
        break;
      case 3: {
        const char* token = kTokens[random() % (sizeof(kTokens) / sizeof(kTokens[0]))];
        input.insert(input.begin() + static_cast<ptrdiff_t>(at), token, token + std::strlen(token));
        break;
      }
      case 4:
        if (!corpus.empty()) {
          // Splices in up to 256 bytes of another input. The edited input is a copy, so the source
          // range never lies inside the vector that grows.
          const Input& other = corpus[random() % corpus.size()];
          if (!other.empty()) {
            const size_t from = random() % other.size();
            const size_t count = std::min<size_t>(other.size() - from, 1 + random() % 256);
            input.insert(input.begin() + static_cast<ptrdiff_t>(at),
                         other.begin() + static_cast<ptrdiff_t>(from),
                         other.begin() + static_cast<ptrdiff_t>(from + count));
          }
        }
        break;
      default:
        // Always shortens: the new length is between 0 and the size less one. When at equals the
        // size, the remainder is 0 and the input becomes empty.
        if (input.size() > 1) input.resize(at % input.size());
        break;
    }
  }
}

// A file that cannot be opened yields an empty input, not an error, and is still replayed and
// counted.
Input readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  // Has to run before the first input, as it does under libFuzzer.
  LLVMFuzzerInitialize(&argc, &argv);
  uint64_t runs = 10000;
  uint64_t seed = 1;
  std::vector<Input> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // The two known options are matched before the general test for a dash, which would otherwise
    // swallow them. Text without digits parses as 0, so -runs=0 or -runs=x replays the files and
    // mutates nothing.
    if (argument.rfind("-runs=", 0) == 0) {
      runs = std::strtoull(argument.c_str() + 6, nullptr, 10);
    } else if (argument.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(argument.c_str() + 6, nullptr, 10);
    } else if (argument[0] == '-') {
      continue;  // libFuzzer options that mean nothing here
    } else if (std::filesystem::is_directory(argument)) {
      // Takes the files directly in the folder, not those in subfolders.
      for (const auto& entry : std::filesystem::directory_iterator(argument)) {
        if (entry.is_regular_file()) corpus.push_back(readFile(entry.path()));
      }
    } else {
      corpus.push_back(readFile(argument));
    }
  }
  // The inputs run unchanged first, so a file that already fails does so before any mutation.
  for (const Input& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
  std::fprintf(stderr, "replayed %zu inputs\n", corpus.size());

  // The same seed repeats the same mutations only with the same corpus in the same order, because
  // inputs are picked by position and a directory listing has no fixed order.
  std::mt19937_64 random(seed);
  for (uint64_t run = 0; run < runs; ++run) {
    // A copy, so edits do not build up in the corpus from run to run. Without a corpus each run
    // starts empty and grows by insertions alone.
    Input input = corpus.empty() ? Input{} : corpus[random() % corpus.size()];
    mutate(input, corpus, random);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  // Reached only if no input ended the process, since a failed check aborts.
  std::fprintf(stderr, "ran %llu mutated inputs without a failure\n",
               static_cast<unsigned long long>(runs));
  return 0;
}
