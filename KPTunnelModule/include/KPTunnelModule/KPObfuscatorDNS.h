#pragma once

#include "KPTunnelModule/KPObfuscator.h"

#include <optional>
#include <string>

// Wraps every datagram as a DNS query (client end) or response (server end) for one fixed question
// under the configured domain; unwrapping skips anything that does not look like one.
class KPObfuscatorDNS : public KPObfuscator {
public:
  // `domain` must pass isValidDomain(); the question is drawn once, here.
  KPObfuscatorDNS(const std::string& domain, bool isClient);
  const char* name() const override { return "DNS"; }
  bool encode(KPBatch in, KPBatch& out) override;
  bool decode(KPBatch in, KPBatch& out) override;
  bool encodePacket(KPPacket& p) override;
  bool decodePacket(KPPacket& p) override;

  // The header and question every encoded datagram starts with (bytes 0 and 1 vary per datagram).
  const KPDatagram& messageTemplate() const { return template_; }

  // The longest messageTemplate() a relay with this domain can draw.
  static std::size_t maxTemplateSize(const std::string& domain);

  // Labels of 1 to 63 letters, digits or hyphens, separated by dots, an optional final dot, at most
  // 239 characters: what fits the question and what a resolver on the way would pass.
  static bool isValidDomain(const std::string& domain);
  // Index just past the question's "00 00 01 00 01" (end of name, type A, class IN), if found.
  static std::optional<std::size_t> findEndOfQuestions(const std::uint8_t* data, std::size_t len);

private:
  // The question starts with a drawn label of 3 to 10 hex digits, so that relays differ.
  static constexpr unsigned kFirstLabelMin = 3;
  static constexpr unsigned kFirstLabelChoices = 8;
  KPDatagram template_;
  std::uint64_t random_;
};
