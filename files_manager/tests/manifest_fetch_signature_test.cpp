// Signed remote manifests: each fetch with a trusted key checks the document's minisign
// signature over the bytes as served, its version comment and the document's own version.
#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <mutex>
#include <string>

#include "loopback_servers.hpp"
#include "manifest.hpp"
#include "test_keys.hpp"

namespace fileherd {
namespace {

namespace minisign = platform::minisign;
using fileherd::testing::HttpServer;
using fileherd::testing::KeyPair;
using fileherd::testing::make_key;
using namespace std::chrono_literals;

// Fetches a one-file manifest and its minisign signature from a loopback server and checks which
// pairs are accepted and how the others are refused. document() builds the text, a test signs it,
// and both are put into an Endpoint under the version's folder before the fetch asks for them with
// the trusted public key. The first test walks a table of signed, unsigned and mismatched pairs.
// The second assembles a legacy signature by hand and then changes the served document beneath it.
std::string document(std::string_view version) {
  // Doubled braces are fmt's escape for single ones. Only the version and the 64-character hash
  // are filled in, so two calls with the same version give the same bytes and a signature made
  // over one fits the other.
  return fmt::format(
      R"({{"version": "{}", "platform": "p", "files": [{{"action": "install", "path": "/a.bin",
  "destination": "/a.bin", "uncompress": false, "uncompressed_crc32": 1,
  "uncompressed_sha256": "{}"}}], "patches": []}})",
      version, std::string(64, 'a'));
}

// Serves fixed answers by path; anything else is 404.
class Endpoint {
 public:
  Endpoint() {
    // The route is registered before start(), as HttpServer requires, and one pattern catches each
    // GET so that the map alone decides what exists.
    server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while a test may call put(), so the lookup and
      // the copy into the response share one lock.
      std::lock_guard lock(mutex_);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        // A table case without a signature is staged this way: nothing is put under the .minisig
        // path and the client sees a 404.
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_.start();
  }
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    // Assignment replaces an earlier body, which lets a test change the document while its old
    // signature stays in place.
    files_[path] = std::move(body);
  }
  std::string base() const { return server_.base(); }

 private:
  HttpServer server_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;  // guarded by mutex_
};

FetchSettings fast() {
  FetchSettings tuning;
  tuning.retry_base_delay = 1ms;
  tuning.transfer.idle_limit = 2s;
  return tuning;
}

// Served from the folder "2.5.0_ab12": the trusted comment names the folder exactly, the
// document's own version is it without the commit suffix.
TEST(SignedManifest, EachFailedCheckIsTheSignatureErrorAndSaysWhich) {
  const KeyPair key = make_key(), other = make_key();
  const std::string doc = document("2.5.0");
  auto signed_by = [&](const KeyPair& k, std::string_view text, std::string_view comment) {
    return *minisign::sign(k.secret, text, comment);
  };
  std::string changed = doc;
  // The first p" in the text is the value of "platform", so "p" becomes "q". Length and JSON
  // syntax stay intact, which leaves the signature as the only thing that can notice.
  changed[changed.find("p\"")] = 'q';
  // White space after the document, which the reader never keeps, is signed like any byte.
  const std::string with_blanks = doc + "\r\n\t \n";
  // An empty optional means the path is never put and answers 404. A slash in message separates
  // the outermost message from its cause.
  struct Case {
    const char* name;
    std::optional<std::string> served_document, signature;
    ErrorCode code;       // of the failure; unused for success
    std::string message;  // the failure's outermost message, then its cause; empty: success
  };
  // Near misses matter here: "2.5.0_ab123" begins with the expected version, so a prefix
  // comparison would accept it, and "my version:" contains the field without starting with it. The
  // last cases separate the two version checks, the comment against the folder and the document
  // against the folder without its suffix.
  const Case cases[] = {
      {"signed", doc, signed_by(key, doc, "version:2.5.0_ab12"), {}, ""},
      {"with other fields",
       doc,
       signed_by(key, doc, "timestamp:1\tversion:2.5.0_ab12\tfile:x"),
       {},
       ""},
      {"blanks after", with_blanks, signed_by(key, with_blanks, "version:2.5.0_ab12"), {}, ""},
      {"no signature", doc, std::nullopt, ErrorCode::ManifestSignature,
       "Failed to fetch manifest signature. Status: 404"},
      {"no document either", std::nullopt, std::nullopt, ErrorCode::RemoteManifestFetch,
       "Failed to fetch manifest. Status: 404"},
      {"malformed", doc, "untrusted comment: x\nRUS=\n", ErrorCode::ManifestSignature,
       "Malformed manifest signature"},
      {"other key", doc, signed_by(other, doc, "version:2.5.0_ab12"), ErrorCode::ManifestSignature,
       "Failed to verify manifest signature/The signature is from another key"},
      {"changed byte", changed, signed_by(key, doc, "version:2.5.0_ab12"),
       ErrorCode::ManifestSignature,
       "Failed to verify manifest signature/The signature does not match the document"},
      {"blank dropped", doc, signed_by(key, with_blanks, "version:2.5.0_ab12"),
       ErrorCode::ManifestSignature,
       "Failed to verify manifest signature/The signature does not match the document"},
      {"other version", doc, signed_by(key, doc, "version:2.5.0_ab123"),
       ErrorCode::ManifestSignature,
       "Manifest signature is for another version. Trusted comment: \"version:2.5.0_ab123\". "
       "Expected: \"version:2.5.0_ab12\""},
      {"signed for the version without its suffix", doc, signed_by(key, doc, "version:2.5.0"),
       ErrorCode::ManifestSignature,
       "Manifest signature is for another version. Trusted comment: \"version:2.5.0\". "
       "Expected: \"version:2.5.0_ab12\""},
      {"another build of the version", doc, signed_by(key, doc, "version:2.5.0_ffff"),
       ErrorCode::ManifestSignature, "Manifest signature is for another version"},
      {"version in no field", doc, signed_by(key, doc, "my version:2.5.0_ab12"),
       ErrorCode::ManifestSignature, "Manifest signature is for another version"},
      {"document that keeps the suffix", document("2.5.0_ab12"),
       signed_by(key, document("2.5.0_ab12"), "version:2.5.0_ab12"), ErrorCode::ManifestSignature,
       "Signed manifest describes another version. Version: \"2.5.0_ab12\". Expected: \"2.5.0\""},
      {"old document signed for its own version", document("2.4.0"),
       signed_by(key, document("2.4.0"), "version:2.4.0"), ErrorCode::ManifestSignature,
       "Manifest signature is for another version"},
      {"old document signed for this version", document("2.4.0"),
       signed_by(key, document("2.4.0"), "version:2.5.0_ab12"), ErrorCode::ManifestSignature,
       "Signed manifest describes another version. Version: \"2.4.0\". Expected: \"2.5.0\""},
  };
  for (const Case& c : cases) {
    // A new server for each case keeps one case's files from answering for a path the next one
    // leaves out.
    Endpoint endpoint;
    if (c.served_document) endpoint.put("/2.5.0_ab12/Manifest.hdiffpatch.json", *c.served_document);
    if (c.signature) endpoint.put("/2.5.0_ab12/Manifest.hdiffpatch.json.minisig", *c.signature);
    auto manifest = remote_manifest::fetch_manifest(endpoint.base(), "2.5.0_ab12", true, fast(), {},
                                                    ManifestTrust{key.public_key});
    if (c.message.empty()) {
      ASSERT_TRUE(manifest.ok()) << c.name << ": " << manifest.error().debug();
      EXPECT_EQ(manifest->version, "2.5.0") << c.name;
      ASSERT_EQ(manifest->files.size(), 1u) << c.name;
      EXPECT_EQ(manifest->files[0].uncompressed_sha256, std::string(64, 'a')) << c.name;
      continue;
    }
    ASSERT_FALSE(manifest.ok()) << c.name;
    EXPECT_EQ(manifest.error().code, c.code) << c.name;
    const auto& chain = manifest.error().error.chain();
    std::string joined = chain[0];
    // The cause is joined only when the case names one, as in "Failed to verify manifest
    // signature/The signature is from another key". The comparison below is by prefix, so a case
    // may also give just the start of a message.
    if (c.message.find('/') != std::string::npos && chain.size() > 1) joined += "/" + chain[1];
    EXPECT_TRUE(joined.starts_with(c.message)) << c.name << ": " << manifest.error().debug();
  }
}

// minisign's legacy signatures sign the bytes themselves, not their hash: they verify too.
TEST(SignedManifest, LegacySignatureOverTheBytesVerifies) {
  const KeyPair key = make_key();
  const std::string doc = document("1.0");
  // The 74 bytes are a two-letter algorithm mark, the 8-byte key id and, from offset 10, the
  // 64-byte signature.
  std::array<unsigned char, 74> signature{'E', 'd'};
  std::copy(key.secret.key_id.begin(), key.secret.key_id.end(), signature.begin() + 2);
  crypto_sign_detached(signature.data() + 10, nullptr,
                       reinterpret_cast<const unsigned char*>(doc.data()), doc.size(),
                       key.secret.key.data());
  // The second signature covers the 64 raw bytes of the first followed by the trusted comment's
  // text without its "trusted comment: " label. That ties the version to this document's
  // signature.
  std::string global_message(reinterpret_cast<const char*>(signature.data() + 10), 64);
  global_message += "version:1.0";
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), key.secret.key.data());
  auto base64 = [](std::span<const unsigned char> bytes) {
    // The length macro counts the terminating NUL, which must be dropped below or it would end up
    // inside the signature file. For 74 bytes that is a buffer of 101 and a text of 100
    // characters.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), 0);
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
  };
  Endpoint endpoint;
  endpoint.put("/1.0/Manifest.json", doc);
  endpoint.put("/1.0/Manifest.json.minisig", "untrusted comment: legacy\n" + base64(signature) +
                                                 "\ntrusted comment: version:1.0\n" +
                                                 base64(global) + "\n");
  auto manifest = remote_manifest::get(endpoint.base(), "1.0", false, fast(), {},
                                       ManifestTrust{key.public_key});
  ASSERT_TRUE(manifest.ok()) << manifest.error().debug();
  EXPECT_EQ(manifest->version, "1.0");
  // One more blank leaves the JSON meaning the same, but the signature still covers the shorter
  // text, so the fetch must now fail.
  endpoint.put("/1.0/Manifest.json", doc + " ");
  auto changed = remote_manifest::fetch_manifest(endpoint.base(), "1.0", false, fast(), {},
                                                 ManifestTrust{key.public_key});
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().code, ErrorCode::ManifestSignature);
}

}  // namespace
}  // namespace fileherd
