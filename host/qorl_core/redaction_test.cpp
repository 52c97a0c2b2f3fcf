#include "qorl_core/redaction.hpp"

#include <gtest/gtest.h>

#include "qorl_core/logger_manager.hpp"

namespace {

using namespace qorl_core::redaction;

TEST(RedactionTest, UrlsLosePasswordsAndSignatures) {
  EXPECT_EQ(redact_url("https://user:hunter2@host/x.jpg?X-Amz-Signature=abc&size=3"),
            "https://user:REDACTED@host/x.jpg?X-Amz-Signature=REDACTED&size=3");
  EXPECT_EQ(redact_url("not a url"), "not a url");
  qorl_core::Map entry;
  entry.set("u", "http://h/?token=t1");
  const qorl_core::Value nested = qorl_core::List{entry};
  EXPECT_EQ(qorl_core::repr(redact_urls(nested)), "[{'u': 'http://h/?token=REDACTED'}]");
}

TEST(HostileRedaction, AUserPartWithoutPasswordIsRedacted) {
  EXPECT_EQ(redact_url("http://ghp_SECRETTOKEN@127.0.0.1:8080/a.mp3"),
            "http://REDACTED@127.0.0.1:8080/a.mp3");
  EXPECT_EQ(redact_url("https://TOKEN@host/x?sig=s"), "https://REDACTED@host/x?sig=REDACTED");
  EXPECT_EQ(redact_text("Failed: https://TOKEN@host/a.wav (404)"),
            "Failed: https://REDACTED@host/a.wav (404)");
  // Nothing to hide in an empty user part.
  EXPECT_EQ(redact_url("http://@host/a"), "http://@host/a");
}

TEST(RedactionTest, CutTextsCountCharactersAndKeepSequencesWhole) {
  // 600 two-byte characters: a cut at 512 keeps 512 whole characters (1024 bytes).
  std::string text;
  for (int i = 0; i < 600; ++i) text += "\u00E9";
  const auto cut = redact_urls(text, 512).as_string();
  EXPECT_EQ(cut.size(), 1024u);
  EXPECT_EQ(cut, text.substr(0, 1024));
  // An odd byte limit would split the 257th character.
  EXPECT_EQ(redact_urls("a" + text, 512).as_string().size(), 1 + 511 * 2u);
  // Bytes are cut by bytes.
  EXPECT_EQ(redact_urls(qorl_core::Bytes(std::string(600, 'x')), 512).as_bytes().size(), 512u);
}

TEST(RedactionTest, FreeTextLosesUrlSecretsRegisteredKeysAndPayloads) {
  // URLs inside debug forms and sentences.
  EXPECT_EQ(redact_text("Running with: {'source': 's3://k:pw@bucket/a.jpg?sig=zz'}, done"),
            "Running with: {'source': 's3://k:REDACTED@bucket/a.jpg?sig=REDACTED'}, done");
  register_secret("sk-redaction-test-key");
  EXPECT_EQ(redact_text("Incorrect API key provided: sk-redaction-test-key."),
            "Incorrect API key provided: ***.");
  const std::string payload(4000, 'A');
  EXPECT_EQ(redact_text("audio: '" + payload + "'"), "audio: '<4000 base64 characters>'");
  EXPECT_EQ(redact_secrets("a key and key", {"key"}), "a *** and ***");
}

class RecordingHandler : public qorl_core::Handler {
 public:
  void emit(const qorl_core::LogRecord& record) override { lines.push_back(record.message); }
  std::vector<std::string> lines;
};

TEST(RedactionTest, EveryLogLineIsRedacted) {
  auto logger = qorl_core::LoggerManager().get_logger("redaction_test");
  auto handler = std::make_shared<RecordingHandler>();
  logger->set_handlers({handler});
  logger->set_propagate(false);
  logger->set_level(qorl_core::LogLevel::DEBUG);
  logger->debug("Downloading %s", std::string("https://drive.example/u?access_token=ya29.x"));
  ASSERT_EQ(handler->lines.size(), 1u);
  EXPECT_EQ(handler->lines[0], "Downloading https://drive.example/u?access_token=REDACTED");
}

}  // namespace
