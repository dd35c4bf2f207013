// Minisign key pairs for the tests that check signatures: fresh keys made with libsodium, as
// minisign makes them, so that a test signs with our module and verifies with the code under test.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include "platform/minisign.hpp"

namespace fileherd::testing {

struct KeyPair {
  platform::minisign::SecretKey secret;
  platform::minisign::PublicKey public_key;
};

// A new key pair with a random key id.
inline KeyPair make_key() {
  EXPECT_GE(sodium_init(), 0);
  KeyPair pair;
  randombytes_buf(pair.secret.key_id.data(), pair.secret.key_id.size());
  crypto_sign_keypair(pair.public_key.key.data(), pair.secret.key.data());
  pair.public_key.key_id = pair.secret.key_id;
  return pair;
}

}  // namespace fileherd::testing
