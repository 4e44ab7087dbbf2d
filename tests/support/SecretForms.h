// The forms in which signed addresses, tokens and keys reach the engine, for
// the tests that check that no record, metric or line of the demo host shows
// one: each form as it stands in an address, with the bytes of it that are
// secret and must never be seen again.
#pragma once

#include <string>
#include <vector>

namespace plenkor {
namespace test {

struct SecretForm {
  const char* name;
  // Where it stands: a query (joined with "&"), a path (segments to put in
  // front of the file name), the fragment at the end, or the user
  // information in front of the host ("user:password@").
  enum class Place { kQuery, kPath, kFragment, kUserInfo } place;
  std::string text;
  std::vector<std::string> secrets;
};

inline const std::vector<SecretForm>& secretForms() {
  static const std::vector<SecretForm> forms = {
      {"signed CDN address",
       SecretForm::Place::kQuery,
       "Expires=1767225600&Signature=ZmFrZXNpZ25hdHVyZWJ5dGVzMTIzNDU2Nzg5MA__&Key-Pair-Id="
       "K2JCJMDEHXQW5F&Policy="
       "eyJTdGF0ZW1lbnQiOlt7IlJlc291cmNlIjoiaHR0cHM6Ly9jZG4ifV19",
       {"ZmFrZXNpZ25hdHVyZWJ5dGVzMTIzNDU2Nzg5MA", "K2JCJMDEHXQW5F",
        "eyJTdGF0ZW1lbnQiOlt7IlJlc291cmNlIjoiaHR0cHM6Ly9jZG4ifV19"}},
      {"signed request (credential and signature)",
       SecretForm::Place::kQuery,
       "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAFAKEACCESSKEY42%2F20261224%2Fregion%"
       "2Fs3%2Faws4_request"
       "&X-Amz-Signature=fe5f80f77d5fa3beca038a248ff027d0445342fe2855ddc963176630326f1024"
       "&X-Goog-Credential=svc-fake%40project.iam&X-Goog-Signature="
       "7f2c1d9e8b3a4f6051c2d3e4f5a6b7c8d9e0f1a2",
       {"AKIAFAKEACCESSKEY42", "fe5f80f77d5fa3beca038a248ff027d0445342fe2855ddc963176630326f1024",
        "svc-fake", "7f2c1d9e8b3a4f6051c2d3e4f5a6b7c8d9e0f1a2"}},
      {"edge token (hdnts and __token__)",
       SecretForm::Place::kQuery,
       "hdnts=exp=1767225600~acl=/"
       "*~hmac=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
       "&__token__=st=1767225600~exp=1767229200~acl=/"
       "*~hmac=2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0",
       {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0"}},
      {"expiry and hash (e= and h=)",
       SecretForm::Place::kQuery,
       "e=1767225600&h=5d41402abc4b2a76b9719d911017c592",
       {"5d41402abc4b2a76b9719d911017c592"}},
      {"md5= and expires=",
       SecretForm::Place::kQuery,
       "md5=Xk29fLq0PzR7mN3vQ2Qk0g&expires=1767225600",
       {"Xk29fLq0PzR7mN3vQ2Qk0g"}},
      {"percent-encoded inner address",
       SecretForm::Place::kQuery,
       "next=https%3A%2F%2Finner.example.invalid%2Fa%3Fsig%3DInnerSecret42xyz",
       {"InnerSecret42xyz", "inner.example.invalid"}},
      {"bare padded base64 key",
       SecretForm::Place::kQuery,
       "q83vEjRWeJCrze8SNFZ4mg==",
       {"q83vEjRWeJCrze8SNFZ4mg"}},
      {"bearer and refresh tokens",
       SecretForm::Place::kQuery,
       "authorization=Bearer%20BearerTok9Qx8w7v6u5t4&refresh_token=RefreshTok3Zq9Lm2Xp7Wc",
       {"BearerTok9Qx8w7v6u5t4", "RefreshTok3Zq9Lm2Xp7Wc"}},
      {"secure-link path hash",
       SecretForm::Place::kPath,
       "s/5a105e8b9d40e1329780d62ea2265d8a/1767225600",
       {"5a105e8b9d40e1329780d62ea2265d8a"}},
      {"opaque path token",
       SecretForm::Place::kPath,
       "tok_Qm8xZ3Jx2Lp9Vt7Kc4",
       {"Qm8xZ3Jx2Lp9Vt7Kc4"}},
      {"JWT path segment",
       SecretForm::Place::kPath,
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTQyIn0.c2lnbmF0dXJlLWJ5dGVzLWhlcmU",
       {"eyJhbGciOiJIUzI1NiJ9", "eyJzdWIiOiJ1c2VyLTQyIn0", "c2lnbmF0dXJlLWJ5dGVzLWhlcmU"}},
      {"fragment",
       SecretForm::Place::kFragment,
       "access_token=FragSecretTok3n9Zq",
       {"FragSecretTok3n9Zq"}},
      {"user information",
       SecretForm::Place::kUserInfo,
       "aliceUser7:S3cr3tPw9x",
       {"aliceUser7", "S3cr3tPw9x"}},
  };
  return forms;
}

// Every secret of the table.
inline std::vector<std::string> allSecrets() {
  std::vector<std::string> secrets;
  for (const SecretForm& form : secretForms())
    secrets.insert(secrets.end(), form.secrets.begin(), form.secrets.end());
  return secrets;
}

// The path segments of every path form, joined with "/" and ending in one.
inline std::string secretPath() {
  std::string path;
  for (const SecretForm& form : secretForms()) {
    if (form.place == SecretForm::Place::kPath) path += form.text + "/";
  }
  return path;
}

// The user information form followed by "@", to put in front of a host.
inline std::string secretUserInfo() {
  for (const SecretForm& form : secretForms()) {
    if (form.place == SecretForm::Place::kUserInfo) return form.text + "@";
  }
  return std::string();
}

// "?" and every query form, then "#" and the fragment.
inline std::string secretQueryAndFragment() {
  std::string query;
  std::string fragment;
  for (const SecretForm& form : secretForms()) {
    if (form.place == SecretForm::Place::kQuery) query += (query.empty() ? "?" : "&") + form.text;
    if (form.place == SecretForm::Place::kFragment) fragment = "#" + form.text;
  }
  return query + fragment;
}

// The secrets of the table found in the text, each once.
inline std::vector<std::string> secretsIn(const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& secret : allSecrets()) {
    if (text.find(secret) != std::string::npos) found.push_back(secret);
  }
  return found;
}

}  // namespace test
}  // namespace plenkor
