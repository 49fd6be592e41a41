// The HTTPS host's certificate: files that the user names, or a
// self-signed one made under the device root on first use, and the SHA-256
// fingerprint that the start line shows so that a client can pin it.
#pragma once

#include <string>
#include <vector>

// The self-signed certificate and key under <device root>/run/tls/, made
// when missing: an EC P-256 key (mode 0600) and a certificate for
// "localhost", this host's name, 127.0.0.1, ::1 and `addresses`, valid for
// ten years. False with `error` set.
bool EnsureSelfSignedCertificate(const std::vector<std::string> &addresses,
                                 std::string &certFile, std::string &keyFile, std::string &error);

// Refuses a key file that other users may read or that is not a regular file.
bool CheckKeyFile(const std::string &keyFile, std::string &error);

// The SHA-256 fingerprint of the first certificate in a PEM file, as
// colon-separated upper-case hex pairs.
bool CertificateFingerprint(const std::string &certFile, std::string &fingerprint,
                            std::string &error);
