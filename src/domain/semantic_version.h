// Semantic versions (SemVer 2.0.0): the rule packages' versions and the
// application's own, which the updater compares with a release's.
//
// The ordering operators take SemVer's precedence, and build metadata, which
// SemVer leaves out of precedence, breaks the last tie, so that two versions
// compare equal only when they are written identically. A rule package keeps
// the newest revision of each rule, and "1.0.0+b" must win over "1.0.0+a"
// rather than tie with it. Whether a release is newer than the running build
// is SemVer's precedence alone (compare_precedence): a rebuild of the same
// version is not an update.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendrel {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::vector<std::string> build;        // dot-separated identifiers after "+"

  // Every field equal, which for parsed versions means identical texts.
  bool operator==(const SemanticVersion&) const = default;
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
};

// SemVer's precedence: numbers, then the pre-release (a release above its
// pre-releases); build metadata plays no part, so "1.0.0+b" ties with "1.0.0".
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

// MAJOR.MINOR.PATCH without leading zeros, each fitting 64 bits, then an
// optional "-" pre-release and "+" build, both of non-empty identifiers of
// ASCII letters, digits and "-"; a numeric pre-release identifier has no
// leading zero. No prefix, no white space, nothing after the build.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// The text the version was parsed from.
std::string semantic_version_text(const SemanticVersion& version);

}  // namespace quendrel
