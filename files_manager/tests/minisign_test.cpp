// The minisign format against the real `minisign` tool: its keys and signatures read and verify
// here, and what is signed here verifies there.
#include "platform/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace fileherd {
namespace {

namespace minisign = platform::minisign;
namespace fs = std::filesystem;
using fileherd::testing::read_file;
using fileherd::testing::write_file;

// Runs the minisign library and the installed command-line tool against each other. The fixture
// has the tool make a key pair without a password and writes a small document beside it. The tests
// then pass signatures both ways: the tool signs and the library parses and verifies, or the
// library signs and the tool checks the file. Other tests break one input at a time and check
// which error comes back, and protect rebuilds a plain key as a password-protected one. Commands
// go through the shell with their output discarded, so the exit status is what the tests see.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Single quotes keep the shell from splitting or expanding the path. The path itself must hold no
// single quote, since that would end the quoting early.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class MinisignTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so no test sees another's keys. -W makes the tool write
  // the secret key without a password; otherwise it would ask for one. ASSERT leaves the setup at
  // once if the tool is missing or fails.
  void SetUp() override {
    ASSERT_EQ(run("minisign -G -W -p " + quoted(pub_) + " -s " + quoted(key_)), 0);
    write_file(document_, "{\"version\": \"1.0\"}\n");
  }

  // Signs the document with the real tool; `legacy` asks for its signature over the bytes.
  std::string signed_by_tool(const std::string& comment, bool legacy = false) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
    // functions.
    EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(key_) +
                  " -m " + quoted(document_) + " -t '" + comment + "'"),
              0);
    // Without -x the tool puts the signature beside the document, under the document's name plus
    // ".minisig". A second call replaces that file, so its text is read back right away.
    return read_file(document_.string() + ".minisig");
  }

  // Declared first because the initialisers below call dir_.path(), and members are initialised in
  // the order of their declaration. It is also destroyed last.
  fileherd::testing::TempDir dir_;
  fs::path pub_ = dir_.path() / "k.pub";
  fs::path key_ = dir_.path() / "k.key";
  fs::path document_ = dir_.path() / "Manifest.json";
};

TEST_F(MinisignTest, ToolSignaturesVerifyInBothForms) {
  const auto key = minisign::parse_public_key(read_file(pub_));
  // gtest evaluates the streamed part only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(key.ok()) << key.error().long_form();
  // The bare key line, as `minisign -P` takes it, is the same key.
  const auto bare = minisign::parse_public_key(read_file(pub_).substr(read_file(pub_).find('\n')));
  // The text parsed here starts at the first newline, not after it, so the parser also has to
  // accept an empty line before the key.
  ASSERT_TRUE(bare.ok()) << bare.error().long_form();
  EXPECT_EQ(bare->key, key->key);
  // The tool writes the key id into the comment line. This compares the library's text form of the
  // id with the tool's, letter for letter.
  EXPECT_TRUE(read_file(pub_).starts_with("untrusted comment: minisign public key " +
                                          minisign::key_id_text(key->key_id) + "\n"));

  for (bool legacy : {false, true}) {
    const auto signature = minisign::parse_signature(signed_by_tool("version:1.0", legacy));
    ASSERT_TRUE(signature.ok()) << signature.error().long_form();
    // The algorithm is read from the signature itself. The caller does not tell the parser which
    // form to expect.
    EXPECT_EQ(signature->algorithm,
              legacy ? minisign::Algorithm::Legacy : minisign::Algorithm::Prehashed);
    EXPECT_EQ(signature->trusted_comment, "version:1.0");
    const auto checked = minisign::verify(*key, *signature, read_file(document_));
    EXPECT_TRUE(checked.ok()) << legacy << ": " << checked.error().long_form();
  }
}

TEST_F(MinisignTest, OurSignatureVerifiesWithTheTool) {
  const auto key = minisign::parse_secret_key(read_file(key_));
  ASSERT_TRUE(key.ok()) << key.error().long_form();
  // The public file is rebuilt from the secret key alone and must equal the tool's byte for byte,
  // comment line and line ends included.
  EXPECT_EQ(minisign::public_key_file(*key), read_file(pub_));
  // The tab makes this a trusted comment of two fields, so the tool's check below also covers a
  // comment with a control character in it.
  auto text = minisign::sign_with_key_file(key_.string(), read_file(document_), "version:1.0\tx:y");
  ASSERT_TRUE(text.ok()) << text.error().long_form();
  // Deterministic: the same key, bytes and comment give the same signature.
  EXPECT_EQ(*text, *minisign::sign(*key, read_file(document_), "version:1.0\tx:y"));
  const fs::path signature = dir_.path() / "ours.minisig";
  write_file(signature, *text);
  EXPECT_EQ(run("minisign -V -p " + quoted(pub_) + " -m " + quoted(document_) + " -x " +
                quoted(signature)),
            0);
  // The new document has the same length and differs in one digit. The refusal that follows shows
  // that the earlier zero status came from a real comparison of the contents.
  write_file(document_, "{\"version\": \"1.1\"}\n");
  EXPECT_NE(run("minisign -V -p " + quoted(pub_) + " -m " + quoted(document_) + " -x " +
                quoted(signature)),
            0);
}

TEST_F(MinisignTest, EachBrokenPartIsNamed) {
  const auto key = *minisign::parse_public_key(read_file(pub_));
  const std::string text = signed_by_tool("version:1.0");
  const std::string document = read_file(document_);
  const fs::path other_pub = dir_.path() / "other.pub";
  // The second pair needs file names of its own, as the tool does not overwrite an existing key
  // file unless forced.
  ASSERT_EQ(run("minisign -G -W -p " + quoted(other_pub) + " -s " + quoted(dir_.path() / "o.key")),
            0);
  const auto other = *minisign::parse_public_key(read_file(other_pub));

  std::string changed_comment = text;
  // "version:1.0" is 11 characters long, and so is its replacement. The signature over the
  // document stays intact, so what fails is the second signature, which covers the trusted
  // comment.
  changed_comment.replace(changed_comment.find("version:1.0"), 11, "version:2.0");
  std::string changed_document = document;
  // Index 3 is the 'e' of "version" (after '{', '"' and 'v'). Flipping its lowest bit gives 'd',
  // so the length stays the same and a single byte differs.
  changed_document[3] ^= 1;

  struct Case {
    const char* name;
    minisign::PublicKey key;
    std::string signature, document, message;
  };
  // Each case departs from a good key, signature and document in one place, so the message can be
  // tied to that place.
  const Case cases[] = {
      {"other key", other, text, document, "The signature is from another key"},
      {"changed byte", key, text, changed_document, "The signature does not match the document"},
      {"changed comment", key, changed_comment, document,
       "The trusted comment's signature does not match it"},
  };
  for (const Case& c : cases) {
    const auto signature = minisign::parse_signature(c.signature);
    // All three signatures are well formed. The fault has to come out in verify, not in the
    // parser.
    ASSERT_TRUE(signature.ok()) << c.name;
    const auto checked = minisign::verify(c.key, *signature, c.document);
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_TRUE(checked.error().message().starts_with(c.message))
        << c.name << ": " << checked.error().message();
  }
}

TEST(MinisignComment, FieldsAreWholeTabSeparatedFields) {
  struct Case {
    std::string_view comment;
    bool has;
  };
  // The field must equal everything between two tabs or the ends of the comment. "version:1.0.1"
  // shares its start, "version:1.0 " adds a space and "my version:1.0" has text in front, so a
  // plain substring search would wrongly accept all three.
  for (const Case& c : {Case{"version:1.0", true}, Case{"timestamp:1\tversion:1.0\tfile:x", true},
                        Case{"version:1.0.1", false}, Case{"version:1.0 ", false},
                        Case{"my version:1.0", false}, Case{"", false}})
    EXPECT_EQ(minisign::comment_has_field(c.comment, "version:1.0"), c.has) << c.comment;
}

TEST(MinisignParse, MalformedTextIsRefused) {
  // 56 base64 characters, which is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the
  // key.
  const std::string pub = "RWSnNvjr4g66Fj/fo7fP6rhKMXfzuxwA/q85Je3zgREYXGvMpA4gIe91";
  EXPECT_TRUE(minisign::parse_public_key(pub).ok());
  EXPECT_TRUE(minisign::parse_public_key("untrusted comment: k\n" + pub + "\n").ok());
  // In order: no text, 55 characters, 58 characters, a comment with no key line, a first line
  // without the "untrusted comment:" start, the right length in characters outside base64, and a
  // line too many after the key.
  for (const std::string& bad : std::vector<std::string>{
           "", pub.substr(1), pub + "AA", "untrusted comment: k", "comment: k\n" + pub,
           "RW" + std::string(54, '!'), "untrusted comment: k\n" + pub + "\nextra\n"})
    EXPECT_FALSE(minisign::parse_public_key(bad).ok()) << bad;
  // The second text has a public key where the signature belongs and a last line of four
  // characters. In the third the signature line is the short one, while the last line has the 88
  // characters that 64 bytes take in base64.
  for (const std::string& bad : std::vector<std::string>{
           "", "untrusted comment: x\n" + pub + "\ntrusted comment: t\nAAAA\n",
           "untrusted comment: x\nRUSn\ntrusted comment: t\n" + std::string(88, 'A') + "\n"})
    EXPECT_FALSE(minisign::parse_signature(bad).ok()) << bad;
  // A public key's 42 bytes cannot pass for a secret key, which takes 158.
  EXPECT_FALSE(minisign::parse_secret_key("untrusted comment: x\n" + pub).ok());
}

// A password-protected key in minisign's layout, made from an unprotected one with libsodium's
// scrypt at its interactive cost (minisign's own default costs a gigabyte and seconds).
std::string protect(const std::string& key_file, const std::string& password) {
  // 158 bytes make 53 groups of four base64 characters, 212 in all, so the newline at the end of
  // the file is left out.
  const std::string line = key_file.substr(key_file.find('\n') + 1, 212);
  std::vector<unsigned char> b(158);
  std::size_t length = 0;
  EXPECT_EQ(sodium_base642bin(b.data(), b.size(), line.data(), line.size(), nullptr, &length,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // Bytes 2 and 3 name the key derivation. "Sc" stands for scrypt and marks the key as encrypted.
  b[2] = 'S';
  b[3] = 'c';
  // The salt fills bytes 6 to 37. It has to be in place before the stream is derived from it
  // below.
  randombytes_buf(b.data() + 6, 32);
  const std::uint64_t ops = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE;
  const std::uint64_t mem = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE;
  // Both limits are stored as 64-bit numbers, lowest byte first, at 38 to 45 and 46 to 53. A limit
  // of 524288 (0x80000) puts 8 into b[40] and zero into the other seven bytes. The reader takes
  // them from here to derive the same stream.
  for (int i = 0; i < 8; ++i) {
    b[38 + i] = static_cast<unsigned char>(ops >> (8 * i));
    b[46 + i] = static_cast<unsigned char>(mem >> (8 * i));
  }
  // The checksum over "Ed" || key id || secret key, then the whole keynum part encrypted.
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  crypto_generichash_update(&state, b.data(), 2);
  crypto_generichash_update(&state, b.data() + 54, 8 + 64);
  // The checksum goes to bytes 126 to 157, right behind the key id (54 to 61) and the secret key
  // (62 to 125). It must be written before the XOR below, since it covers the plain bytes and is
  // itself encrypted with them.
  crypto_generichash_final(&state, b.data() + 54 + 72, 32);
  // 104 bytes cover the key id (8), the secret key (64) and the checksum (32).
  std::vector<unsigned char> stream(104);
  EXPECT_EQ(crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(),
                                               password.size(), b.data() + 6, ops, mem),
            0);
  // XOR undoes itself, so a reader with the right password gets the plain bytes back. With another
  // password the checksum no longer fits, which is how a wrong password is noticed.
  for (std::size_t i = 0; i < stream.size(); ++i) b[54 + i] ^= stream[i];
  std::string encoded(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), b.data(), b.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the closing zero byte that sodium_bin2base64 writes. It must not end
  // up in the key file.
  encoded.pop_back();
  return "untrusted comment: minisign encrypted secret key\n" + encoded + "\n";
}

TEST_F(MinisignTest, PasswordProtectedKeyReadsLikeTheToolReadsIt) {
  // sodium_init returns 0 the first time and 1 when the library is already set up, so both count
  // as success.
  ASSERT_GE(sodium_init(), 0);
  const std::string protected_key = protect(read_file(key_), "correct horse");
  const fs::path protected_path = dir_.path() / "protected.key";
  write_file(protected_path, protected_key);
  EXPECT_TRUE(*minisign::secret_key_is_encrypted(protected_key));
  EXPECT_FALSE(*minisign::secret_key_is_encrypted(read_file(key_)));

  const auto wrong = minisign::parse_secret_key(protected_key, "wrong horse");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "Wrong password for the secret key");

  auto text = minisign::sign_with_key_file(protected_path.string(), read_file(document_),
                                           "version:1.0", "correct horse");
  ASSERT_TRUE(text.ok()) << text.error().long_form();
  write_file(dir_.path() / "ours.minisig", *text);
  EXPECT_EQ(run("minisign -V -p " + quoted(pub_) + " -m " + quoted(document_) + " -x " +
                quoted(dir_.path() / "ours.minisig")),
            0);
  // The tool itself opens the key with the same password: the layout is its own.
  EXPECT_EQ(run("echo 'correct horse' | minisign -S -s " + quoted(protected_path) + " -m " +
                quoted(document_) + " -x " + quoted(dir_.path() / "tool.minisig")),
            0);
}

// The secret key sits beside the public one; given in its place (as the file, its text or its key
// line, protected or not) it is refused with the warning never to ship it, after the refusal's
// usual words. Other text that is no public key gets no such warning.
TEST_F(MinisignTest, SecretKeyTakenForThePublicKeyIsRefusedWithAWarning) {
  ASSERT_GE(sodium_init(), 0);
  const std::string plain = read_file(key_);
  const std::string protected_key = protect(plain, "correct horse");
  // Keeps what follows the first newline: the key line with its own line end.
  auto line_of = [](const std::string& text) { return text.substr(text.find('\n') + 1); };
  for (const std::string& secret : {plain, protected_key, line_of(plain), line_of(protected_key)}) {
    const auto key = minisign::parse_public_key(secret);
    ASSERT_FALSE(key.ok()) << secret;
    EXPECT_TRUE(key.error().message().starts_with(
        "The public key is not the base64 text of 42 bytes. It is a minisign secret key: never "
        "ship that file"))
        << key.error().message();
  }
  const fs::path secret_copy = dir_.path() / "copy.key";
  write_file(secret_copy, protected_key);
  const auto from_file = minisign::public_key_from(secret_copy.string());
  ASSERT_FALSE(from_file.ok());
  EXPECT_TRUE(from_file.error().file_read);
  EXPECT_NE(from_file.error().as_file.message().find("never ship"), std::string::npos)
      << from_file.error().as_file.message();

  const std::string pub = read_file(pub_);
  // Three texts that are no key of either kind: a public key file cut short, 56 characters of the
  // right length whose second byte decodes to 0x60 and not to 'd' (0x64), and an empty text.
  for (const std::string& other :
       {pub.substr(0, pub.size() - 4), std::string("RW") + std::string(54, 'A'), std::string()}) {
    const auto key = minisign::parse_public_key(other);
    ASSERT_FALSE(key.ok()) << other;
    EXPECT_EQ(key.error().message().find("secret"), std::string::npos) << key.error().message();
  }
}

}  // namespace
}  // namespace fileherd
