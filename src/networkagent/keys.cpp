/*
 * Makes WireGuard key pairs and puts a private key into a temporary file for wg to read.
 */
#include "networkagent/keys.h"

#include <filesystem>

#include "base/crypto.h"
#include "base/fsx.h"
#include "base/strings.h"
#include "networkagent/validation.h"

namespace networkagent {

base::Result<keyPair> NewKeyPair() {
  auto privateKey = base::crypto::x25519::generatePrivate();
  if (!privateKey) return base::fail(privateKey.error());
  auto publicKey = base::crypto::x25519::publicFromPrivate(*privateKey);
  if (!publicKey) return base::fail(publicKey.error());
  return keyPair{base::crypto::base64Encode(*privateKey), base::crypto::base64Encode(*publicKey)};
}

base::Result<std::string> writePrivateKey(const std::string& privateKey) {
  if (auto valid = ValidateKey(privateKey); !valid) return base::fail(valid.error());
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  // If the system reports no usable temporary directory, /tmp is tried.
  if (ec) dir = "/tmp";
  auto file = base::fsx::createTempFile(dir, ".ondrel-wireguard-key-", 0600);
  if (!file) return base::fail(base::Error::wrap("create WireGuard key file", file.error()));
  // On a failure the TempFile removes its name on the way out.
  auto written = file->chmod(0600);
  // Trimmed as validated: wg would refuse blanks, and its refusal quotes the key.
  if (written) written = file->writeAll(std::string(base::trimSpace(privateKey)) + "\n");
  // Closed before the path is handed out, so an error that shows only at close still counts as a
  // failed write.
  if (written) written = file->close();
  if (!written) return base::fail(base::Error::wrap("write WireGuard key file", written.error()));
  // The path is taken while file still owns the name. After release the destructor no longer
  // removes the file, so that duty passes to the caller.
  std::string path = file->path();
  file->release();
  return path;
}

}  // namespace networkagent
