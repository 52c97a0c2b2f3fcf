// Runs the built qorl-multimodal command as a child process against the fake services.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "clients/process/process.hpp"
#include "qorl_core/base64.hpp"
#include "testing/audio.hpp"
#include "testing/fake_gemini_server.hpp"
#include "testing/fake_openai.hpp"
#include "testing/fake_prosa.hpp"
#include "testing/fake_speech.hpp"
#include "testing/fake_storage.hpp"
#include "testing/fake_youtube.hpp"
#include "testing/fault_proxy.hpp"
#include "testing/google_fakes.hpp"
#include "testing/http_server.hpp"
#include "testing/media.hpp"
#include "testing/run_program.hpp"
#include "testing/temp_dir.hpp"

namespace {

using nlohmann::json;
using qorl_testing::FakeGeminiServer;
using qorl_testing::FakeOpenAI;
using Env = std::map<std::string, std::string>;

constexpr int kConversionFailed = 1;
constexpr int kUsageError = 2;

// Every key, token and password the tests hand the command: none may show in anything it writes.
const std::vector<std::string> kSecrets = {FakeOpenAI::kApiKey, qorl_testing::FakeProsa::kApiKey,
                                           "fake-gemini-key",   "sk-echoed-secret",
                                           "hunter2",           "abc123secret"};

class CliTest : public ::testing::Test {
 protected:
  // The start of an argument vector that runs a program in an environment holding only `env`
  // (no keys of the machine leak in).
  std::vector<std::string> environment(const Env& env) const {
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin",
                                     "HOME=" + dir_.path().string(),
                                     "AWS_EC2_METADATA_DISABLED=true"};
    for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
    return argv;
  }

  // The command in an environment holding only `env` (no keys of the machine leak in).
  clients::process::ProcessResult run(const std::vector<std::string>& args,
                                      const Env& env = {}) const {
    std::vector<std::string> argv = environment(env);
    argv.push_back(QORL_CLI_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = qorl_testing::run_process(argv);
    for (const auto& secret : kSecrets) {
      EXPECT_EQ(result.err.find(secret), std::string::npos) << secret << " in: " << result.err;
      EXPECT_EQ(result.out.find(secret), std::string::npos) << secret << " in: " << result.out;
    }
    return result;
  }

  // The command run through a shell, for redirections (/dev/full, a closed output).
  clients::process::ProcessResult run_shell(const std::string& command, const Env& env = {}) const {
    std::vector<std::string> argv = environment(env);
    argv.insert(argv.end(), {"/bin/sh", "-c", std::string("\"$0\" ") + command, QORL_CLI_PATH});
    return qorl_testing::run_process(argv);
  }

  Env gemini_env() const {
    return {{"GOOGLE_GEMINI_BASE_URL", gemini_.base_url()}, {"GEMINI_API_KEY", gemini_.api_key()}};
  }

  std::string write(const std::string& name, const std::string& content) const {
    return dir_.write(name, content).string();
  }

  std::string gps_jpeg(const std::string& name) const {
    return write(name, qorl_testing::with_exif(qorl_testing::encode_image(".jpg"),
                                               qorl_testing::kSanFranciscoGps)
                           .str());
  }

  std::string wav(const std::string& name) const {
    return write(name, qorl_testing::sine_audio(qorl_testing::AudioContainer::WAV, 1, 16000, 1.0));
  }

  static json json_line(const std::string& out) {
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    return json::parse(out);
  }

  qorl_testing::TempDir dir_;
  FakeGeminiServer gemini_;
};

TEST_F(CliTest, CaptionAndMermaidWriteTextOrRecord) {
  gemini_.set_answer_text(R"({"captions": ["Sebuah foto.", "Foto kedua."]})");
  const std::string photo = gps_jpeg("photo.jpg");

  auto text =
      run({"caption", photo, "--captions", "2", "--one-liner", "Golden Gate"}, gemini_env());
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "Sebuah foto.\nFoto kedua.\n");
  EXPECT_EQ(text.err, "");
  const json sent = json::parse(gemini_.generate_requests().back().body);
  EXPECT_NE(sent.dump().find("Title: Golden Gate"), std::string::npos);
  EXPECT_NE(sent.dump().find("Create 2 captions"), std::string::npos);

  auto record = run({"caption", "--json", photo}, gemini_env());
  EXPECT_EQ(record.exit_code, 0) << record.err;
  const json line = json_line(record.out);
  EXPECT_EQ(line["source"], photo);
  EXPECT_EQ(line["result"]["result"], "Sebuah foto.\nFoto kedua.");
  EXPECT_EQ(line["result"]["tag"], "caption");
  EXPECT_EQ(line["result"]["metadata"]["number_of_captions"], 2);
  EXPECT_NEAR(line["result"]["metadata"]["image_metadata"]["latitude"].get<double>(), 37.775, 1e-6);

  gemini_.set_answer_text("graph TD\n  A --> B");
  auto mermaid = run({"mermaid", photo, "--diagram-type", "flowchart"}, gemini_env());
  EXPECT_EQ(mermaid.exit_code, 0) << mermaid.err;
  EXPECT_EQ(mermaid.out, "graph TD\n  A --> B\n");
  const json diagram =
      json_line(run({"mermaid", "--json", photo, "--diagram-type", "flowchart"}, gemini_env()).out);
  EXPECT_EQ(diagram["result"]["tag"], "mermaid");
  EXPECT_EQ(diagram["result"]["metadata"]["diagram_type"], "flowchart");
}

TEST_F(CliTest, TransformRoutesOrSkipsRouting) {
  const std::string photo = gps_jpeg("chart.jpg");
  gemini_.queue_reply({200, FakeGeminiServer::answer_body("diagram")});
  gemini_.set_answer_text("graph TD\n  A --> B");
  auto routed = run({"transform", photo, "--query", "what is shown?"}, gemini_env());
  EXPECT_EQ(routed.exit_code, 0) << routed.err;
  EXPECT_EQ(routed.out, "graph TD\n  A --> B\n");
  EXPECT_EQ(gemini_.generate_requests().size(), 2u);

  gemini_.set_answer_text(R"({"captions": ["Sebuah bagan."]})");
  const json line =
      json_line(run({"transform", "--skip-routing", "--json", photo}, gemini_env()).out);
  EXPECT_EQ(line["result"], "Sebuah bagan.");
  EXPECT_EQ(gemini_.generate_requests().size(), 3u);
}

TEST_F(CliTest, VideoWritesSummaryAndSegments) {
  const auto clip = dir_.path() / "clip.avi";
  qorl_testing::write_solid_colour_video(clip, 10, 10.0, qorl_testing::colour_for_frame);
  // Events the model placed past the end of the 1 s clip, out of order: fitted to it.
  gemini_.set_answer_text(R"({"video_summary": "Layar berganti warna.",
      "segments": [{"start_time": 0.5, "end_time": 61.5, "segment_caption": ["Merah"],
                    "transcripts": [], "keyframes": []},
                   {"start_time": 0, "end_time": 0.5, "segment_caption": ["Biru"],
                    "transcripts": [], "keyframes": []}]})");
  auto text = run({"video", clip.string()}, gemini_env());
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out,
            "Layar berganti warna.\n00:00:00.000 --> 00:00:00.500  Biru\n"
            "00:00:00.500 --> 00:00:01.000  Merah\n");
  EXPECT_EQ(text.err, "qorl-multimodal: " + clip.string() +
                          ": warning: 1 segment clamped to the media's 1 s, 1 reordered\n");

  const json line = json_line(run({"video", "--json", clip.string()}, gemini_env()).out);
  EXPECT_EQ(line["result"]["tag"], "caption");
  EXPECT_EQ(line["result"]["metadata"]["segments"][0]["end_time"], 0.5);
  EXPECT_EQ(line["result"]["metadata"]["segments"][1]["end_time"], 1.0);

  // A failed model request leaves no summary: one line, a failed conversion.
  gemini_.queue_reply({400, FakeGeminiServer::error_body(400, "Bad request", "INVALID_ARGUMENT")});
  auto failed = run({"video", clip.string()}, gemini_env());
  EXPECT_EQ(failed.exit_code, kConversionFailed);
  EXPECT_EQ(failed.err.rfind(
                "qorl-multimodal: " + clip.string() + ": no video caption was generated: ", 0),
            0u)
      << failed.err;
  EXPECT_NE(failed.err.find("400"), std::string::npos) << failed.err;
  EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;

  gemini_.set_answer_text(R"({"video_summary": "Ringkasan.", "segments": []})");
  EXPECT_EQ(run({"video", "--language", "English", clip.string()}, gemini_env()).exit_code, 0);
  EXPECT_NE(gemini_.generate_requests().back().body.find("in English"), std::string::npos);
}

TEST_F(CliTest, TranscribeWritesTextJsonSrtAndVtt) {
  FakeOpenAI openai;
  openai.set_transcript("english", {{"Hello there.", 0.0, 1.5}, {"Bye.", 3661.25, 3723.0}}, {});
  const Env env = {{"OPENAI_BASE_URL", openai.base_url()}, {"OPENAI_API_KEY", FakeOpenAI::kApiKey}};
  // As base64 text, whose length the command does not check the times against.
  const std::string audio = qorl_core::base64_encode(
      qorl_testing::sine_audio(qorl_testing::AudioContainer::WAV, 1, 16000, 1.0));
  const std::vector<std::string> whisper = {"transcribe", "--backend", "whisper", audio};
  auto with = [&](std::vector<std::string> extra) {
    auto args = whisper;
    args.insert(args.end(), extra.begin(), extra.end());
    auto result = run(args, env);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result.out;
  };

  EXPECT_EQ(with({}), "Hello there.\nBye.\n");
  EXPECT_EQ(with({"--format", "srt"}),
            "1\n00:00:00,000 --> 00:00:01,500\nHello there.\n\n"
            "2\n01:01:01,250 --> 01:02:03,000\nBye.\n\n");
  EXPECT_EQ(with({"--format", "vtt"}),
            "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nHello there.\n\n"
            "01:01:01.250 --> 01:02:03.000\nBye.\n\n");
  const json line = json_line(with({"--json"}));
  EXPECT_EQ(line["result"], json::parse(R"([
      {"text": "Hello there.", "start_time": 0.0, "end_time": 1.5, "lang_id": "en"},
      {"text": "Bye.", "start_time": 3661.25, "end_time": 3723.0, "lang_id": "en"}])"));
  // The audio a speech service was paid for, as far as its transcript reaches.
  EXPECT_EQ(line["usage"]["audio_seconds"], 3723.0);

  // A manifest line may name its own language; an option the backend does not read fails alone.
  const std::string first = wav("first.wav"), second = wav("second.wav");
  const std::string manifest =
      write("talks.jsonl", "{\"source\": \"" + first + "\", \"language\": \"id\"}\n" +
                               "{\"source\": \"" + second + "\", \"url\": \"x\"}\n");
  const std::size_t sent = openai.uploads().size();
  auto per_source = run({"transcribe", "-b", "whisper", "--language", "en", "--from", manifest},
                        env);
  EXPECT_EQ(per_source.exit_code, kConversionFailed) << per_source.err;
  EXPECT_NE(per_source.err.find("unknown option \"url\" in " + manifest + ":2"),
            std::string::npos)
      << per_source.err;
  ASSERT_EQ(openai.uploads().size(), sent + 1);
  EXPECT_EQ(openai.uploads().back().part("language")->data, "id");

  // A recording the store's key was read from is not downloaded again for the transcription.
  qorl_testing::HttpServer files;
  std::atomic<int> downloads = 0;
  files.server().Get("/talk.wav", [&](const httplib::Request&, httplib::Response& response) {
    ++downloads;
    response.set_content(
        qorl_testing::sine_audio(qorl_testing::AudioContainer::WAV, 1, 16000, 1.0), "audio/wav");
  });
  files.start();
  auto stored = run({"transcribe", "-b", "whisper", files.url("/talk.wav"), "--store",
                     (dir_.path() / "talks.db").string()},
                    env);
  EXPECT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(downloads, 1);
}

TEST_F(CliTest, TranscribeReachesProsaAndGeminiBackends) {
  qorl_testing::FakeProsa prosa;
  prosa.set_result_data(
      R"([{"channel": 0, "transcript": "halo semua", "time_start": 0, "time_end": 1}])");
  auto by_prosa = run({"-vv", "transcribe", "-b", "prosa", "--url", prosa.url(),
                       "--polling-interval", "0", wav("a.wav")},
                      {{"PROSA_API_KEY", qorl_testing::FakeProsa::kApiKey}});
  EXPECT_EQ(by_prosa.exit_code, 0) << by_prosa.err;
  EXPECT_EQ(by_prosa.out, "halo semua\n");
  // The debug log names the audio it sends, not its megabytes of base64.
  EXPECT_NE(by_prosa.err.find(" debug "), std::string::npos);
  std::istringstream lines(by_prosa.err);
  for (std::string line; std::getline(lines, line);)
    EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);

  gemini_.set_answer_text(R"({"audio_transcripts": [
      {"text": "Speaker 1: Halo.", "start_time": 0, "end_time": 0.75, "lang_id": "id"}]})");
  const std::string audio = wav("b.wav");
  auto by_gemini = run({"transcribe", "-b", "gemini", "-f", "srt", audio}, gemini_env());
  EXPECT_EQ(by_gemini.exit_code, 0) << by_gemini.err;
  EXPECT_EQ(by_gemini.err, "");
  EXPECT_EQ(by_gemini.out, "1\n00:00:00,000 --> 00:00:00,750\nSpeaker 1: Halo.\n\n");

  // Times the model made up past the end of the 1 s recording, out of order.
  gemini_.set_answer_text(R"({"audio_transcripts": [
      {"text": "Dua.", "start_time": 0.5, "end_time": 4, "lang_id": "id"},
      {"text": "Satu.", "start_time": 0, "end_time": 0.5, "lang_id": "id"},
      {"text": "Tiga.", "start_time": 7, "end_time": 9, "lang_id": "id"}]})");
  auto past_end = run({"transcribe", "-b", "gemini", "--json", audio}, gemini_env());
  EXPECT_EQ(past_end.exit_code, 0) << past_end.err;
  EXPECT_EQ(json_line(past_end.out)["usage"]["input_tokens"], 10);  // the bill, as for captions
  EXPECT_EQ(json_line(past_end.out)["result"], json::parse(R"([
      {"text": "Satu.", "start_time": 0.0, "end_time": 0.5, "lang_id": "id"},
      {"text": "Dua.", "start_time": 0.5, "end_time": 1.0, "lang_id": "id"},
      {"text": "Tiga.", "start_time": 1.0, "end_time": 1.0, "lang_id": "id"}])"));
  EXPECT_EQ(past_end.err, "qorl-multimodal: " + audio +
                              ": warning: 2 segments clamped to the media's 1 s, 1 reordered\n");
}

TEST_F(CliTest, YouTubeVideosWithoutCaptionsAreTranscribedByTheFallback) {
  qorl_testing::FakeYouTube youtube;
  youtube.add_video("vid00000001", {qorl_testing::FakeYouTube::Playability::kOk, false, {}});
  FakeOpenAI openai;
  openai.set_transcript("english", {{"From the audio.", 0.0, 1.0}}, {});
  // Metadata for the video, or its audio "downloaded" where the output template says.
  const std::string yt_dlp = write("yt-dlp", R"(#!/bin/sh
case "$*" in *--skip-download*) echo '{"id": "vid00000001"}'; exit 0;; esac
out=
while [ $# -gt 0 ]; do [ "$1" = --output ] && out="$2"; shift; done
file="$(dirname "$out")/vid00000001.wav"
cp ')" + wav("download.wav") + R"(' "$file"
printf '{"id": "vid00000001", "filepath": "%s"}\n' "$file"
)");
  std::filesystem::permissions(yt_dlp, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  const Env env = {{"QORL_YOUTUBE_BASE_URL", youtube.base_url()},
                   {"QORL_YT_DLP", yt_dlp},
                   {"OPENAI_BASE_URL", openai.base_url()},
                   {"OPENAI_API_KEY", FakeOpenAI::kApiKey}};
  const std::string link = "https://youtu.be/vid00000001";

  auto fallback = run(
      {"transcribe", "-b", "youtube", "--fallback", "whisper", "--language", "en", "--json", link},
      env);
  EXPECT_EQ(fallback.exit_code, 0) << fallback.err;
  const json line = json_line(fallback.out);
  EXPECT_EQ(line["via"], "whisper");
  EXPECT_EQ(line["result"][0]["text"], "From the audio.");
  EXPECT_EQ(openai.uploads().at(0).part("language")->data, "en");

  auto without = run({"transcribe", "-b", "youtube", link}, env);
  EXPECT_EQ(without.exit_code, kConversionFailed);
  for (const char* youtube_only : {"--fallback", "--translate-to"}) {
    EXPECT_EQ(run({"transcribe", "-b", "whisper", youtube_only, "en", link}, env).exit_code,
              kUsageError);
  }
}

TEST_F(CliTest, FrameWritesTheFrameAtTheOffset) {
  const auto video = dir_.path() / "clip.avi";
  qorl_testing::write_solid_colour_video(video, 20, 10.0, qorl_testing::colour_for_frame);
  const std::string image = (dir_.path() / "frame.png").string();

  auto text = run({"frame", video.string(), "--at", "1.2", "-o", image});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, image + "\n");
  const cv::Mat frame = cv::imread(image);
  ASSERT_FALSE(frame.empty());
  const auto pixel = frame.at<cv::Vec3b>(24, 32);
  EXPECT_EQ(qorl_testing::frame_for_colour({pixel[0], pixel[1], pixel[2]}), 12);

  auto record = run({"frame", video.string(), "--at", "0", "-o", image, "--json", "-y"});
  const json line = json_line(record.out);
  EXPECT_EQ(line["result"]["output"], image);
  EXPECT_EQ(line["result"]["format"], "PNG");
  EXPECT_GT(line["result"]["size"].get<int>(), 0);
}

TEST_F(CliTest, MetadataWritesTheGpsPosition) {
  const std::string photo = gps_jpeg("gps.jpg");
  const std::string plain = write("plain.png", qorl_testing::encode_image(".png").str());

  auto text = run({"metadata", photo});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out.rfind("latitude: 37.775\nlongitude: -122.419", 0), 0u) << text.out;
  EXPECT_EQ(run({"metadata", plain}).out, "no GPS position\n");

  const json line = json_line(run({"metadata", "--json", photo}).out);
  EXPECT_NEAR(line["result"]["longitude"].get<double>(), -122.4193, 1e-4);
}

// The slow source is answered only once the fast answer has been written: with two jobs the
// fast result comes first, and both requests are in flight together (one job would make the
// slow request time out).
TEST_F(CliTest, JobsRunConcurrentlyAndReportInCompletionOrder) {
  qorl_testing::HttpServer model;
  std::mutex mutex;
  std::condition_variable changed;
  bool slow_arrived = false, fast_answered = false;
  auto is_slow = [](const httplib::Request& request) {
    return request.body.find("slow.jpg") != std::string::npos;
  };
  model.server().Post(R"(/v1beta/models/.*)", [&](const httplib::Request& request,
                                                  httplib::Response& response) {
    const bool slow = is_slow(request);
    std::unique_lock lock(mutex);
    if (slow) slow_arrived = true;
    changed.notify_all();
    const bool ready = changed.wait_for(lock, std::chrono::seconds(20),
                                        [&] { return slow ? fast_answered : slow_arrived; });
    response.status = ready ? 200 : 500;
    // The fast answer still has to be read and written out by its worker: give it a head start.
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string caption = slow ? "slow" : "fast";
    response.set_content(FakeGeminiServer::answer_body(R"({"captions": [")" + caption + R"("]})"),
                         "application/json");
  });
  // Called once a response has been written.
  model.server().set_logger([&](const httplib::Request& request, const httplib::Response&) {
    if (is_slow(request)) return;
    std::lock_guard lock(mutex);
    fast_answered = true;
    changed.notify_all();
  });
  model.start();
  const std::string slow = gps_jpeg("slow.jpg"), fast = gps_jpeg("fast.jpg");

  auto result = run({"caption", "--jobs", "2", slow, fast},
                    {{"GOOGLE_GEMINI_BASE_URL", model.url()}, {"GEMINI_API_KEY", "key"}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "==> " + fast + " <==\nfast\n==> " + slow + " <==\nslow\n");

  slow_arrived = fast_answered = false;
  auto ordered = run({"caption", "--jobs", "2", "--keep-order", slow, fast},
                     {{"GOOGLE_GEMINI_BASE_URL", model.url()}, {"GEMINI_API_KEY", "key"}});
  EXPECT_EQ(ordered.exit_code, 0) << ordered.err;
  EXPECT_EQ(ordered.out, "==> " + slow + " <==\nslow\n==> " + fast + " <==\nfast\n");
}

TEST_F(CliTest, BadInputGivesOneLineAndItsExitStatus) {
  const std::string photo = gps_jpeg("photo.jpg");
  const std::string audio = wav("a.wav");
  struct Case {
    std::vector<std::string> args;
    Env env;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"caption", "missing.jpg"},
       gemini_env(),
       kConversionFailed,
       "qorl-multimodal: missing.jpg: No such file: missing.jpg\n"},
      {{"caption", " \t"},
       gemini_env(),
       kUsageError,
       "qorl-multimodal: sources: a source is blank (see --help)\n"},
      {{"caption", photo},
       {},
       kUsageError,
       "qorl-multimodal: GEMINI_API_KEY or GOOGLE_API_KEY is not set (needed for captioning)\n"},
      {{"transcribe", "--backend", "whisper", audio},
       {},
       kUsageError,
       "qorl-multimodal: OPENAI_API_KEY is not set (needed for the whisper backend)\n"},
      {{"transcribe", "--backend", "prosa", audio},
       {},
       kUsageError,
       "qorl-multimodal: PROSA_API_KEY is not set (needed for the prosa backend)\n"},
      {{"transcribe", "--backend", "whisper", "--bucket", "b", audio},
       {},
       kUsageError,
       "qorl-multimodal: --bucket does not apply to --backend whisper\n"},
      {{"frame", "missing.avi", "--at", "1", "-o", "x.png"},
       {},
       kConversionFailed,
       "qorl-multimodal: missing.avi: No such file: missing.avi\n"},
  };
  for (const auto& c : cases) {
    auto result = run(c.args, c.env);
    EXPECT_EQ(result.exit_code, c.status) << c.args[1];
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }

  auto unknown = run({"transcribe", "--backend", "fax", audio});
  EXPECT_EQ(unknown.exit_code, kUsageError);
  EXPECT_EQ(unknown.err.rfind("qorl-multimodal: --backend: fax not in", 0), 0u) << unknown.err;
  EXPECT_EQ(std::count(unknown.err.begin(), unknown.err.end(), '\n'), 1);
}

TEST_F(CliTest, FailedConversionsNameTheSourceAndNoSecret) {
  FakeOpenAI openai;
  openai.fail_next(401, 10);
  auto whisper =
      run({"transcribe", "-b", "whisper", wav("a.wav")},
          {{"OPENAI_BASE_URL", openai.base_url()}, {"OPENAI_API_KEY", FakeOpenAI::kApiKey}});
  EXPECT_EQ(whisper.exit_code, kConversionFailed);
  EXPECT_EQ(whisper.err.rfind("qorl-multimodal: " + dir_.path().string() + "/a.wav: ", 0), 0u)
      << whisper.err;
  EXPECT_EQ(std::count(whisper.err.begin(), whisper.err.end(), '\n'), 1) << whisper.err;
  EXPECT_EQ(whisper.err.find(FakeOpenAI::kApiKey), std::string::npos);

  // A signed URL's signature stays out of the error line.
  const std::string signed_url = "http://127.0.0.1:1/photo.jpg?X-Amz-Signature=abc123secret";
  auto download = run({"caption", signed_url}, gemini_env());
  EXPECT_EQ(download.exit_code, kConversionFailed);
  EXPECT_EQ(download.err.rfind(
                "qorl-multimodal: http://127.0.0.1:1/photo.jpg?X-Amz-Signature=REDACTED: ", 0),
            0u)
      << download.err;
  EXPECT_EQ(download.err.find("abc123secret"), std::string::npos);

  // A model that fails yields no captions: reported as a failure, the other source still done.
  gemini_.set_answer_text("not json");
  const std::string photo = gps_jpeg("photo.jpg");
  auto caption = run({"caption", photo, photo}, gemini_env());
  EXPECT_EQ(caption.exit_code, kConversionFailed);
  EXPECT_EQ(std::count(caption.err.begin(), caption.err.end(), '\n'), 2) << caption.err;
  EXPECT_EQ(caption.err.rfind("qorl-multimodal: " + photo + ": no caption was generated: ", 0), 0u)
      << caption.err;
}

TEST_F(CliTest, EverySourceKindOfTheLibraryIsAccepted) {
  const std::string photo = gps_jpeg("gps.jpg");
  std::ifstream file(photo, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string base64 = qorl_core::base64_encode(bytes);
  ASSERT_EQ(base64.rfind("/9j/", 0), 0u);
  auto result = run({"metadata", base64});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The shortest form that reads back the same number.
  EXPECT_EQ(result.out.rfind("latitude: 37.775\n", 0), 0u) << result.out;
}

TEST_F(CliTest, NoResultOrUnwritableOutputIsAFailure) {
  FakeOpenAI openai;
  openai.set_transcript("english", {}, {});
  const Env env = {{"OPENAI_BASE_URL", openai.base_url()}, {"OPENAI_API_KEY", FakeOpenAI::kApiKey}};
  const std::string audio = wav("silence.wav");
  auto whisper = run({"transcribe", "-b", "whisper", audio}, env);
  EXPECT_EQ(whisper.exit_code, kConversionFailed);
  EXPECT_EQ(whisper.err, "qorl-multimodal: " + audio + ": no transcript was generated\n");

  gemini_.set_answer_text(R"({"audio_transcripts": []})");
  auto gemini = run({"transcribe", "-b", "gemini", audio}, gemini_env());
  EXPECT_EQ(gemini.exit_code, kConversionFailed);
  EXPECT_EQ(gemini.err, "qorl-multimodal: " + audio + ": no transcript was generated\n");

  const std::string photo = gps_jpeg("gps.jpg");
  for (const std::string redirect : {"> /dev/full", ">&-"}) {
    auto full = run_shell("metadata '" + photo + "' " + redirect);
    EXPECT_EQ(full.exit_code, kConversionFailed) << redirect;
    EXPECT_NE(full.err.find("qorl-multimodal: cannot write standard output: "), std::string::npos)
        << full.err;
  }
}

// Whatever times a service answers with, every subtitle file the command writes is read by
// ffmpeg, one file per source with --output-dir.
TEST_F(CliTest, SubtitleFilesAlwaysParse) {
  FakeOpenAI openai;
  openai.set_transcript("english",
                        {{"First.", 0.0, 1.5},
                         {"Huge.", 1e300, 9e18},
                         {"Backwards.", 5.0, 2.0},
                         {"Negative.", -4.0, 1.0},
                         {"Last.", 6.0, 7.25}},
                        {});
  const Env env = {{"OPENAI_BASE_URL", openai.base_url()}, {"OPENAI_API_KEY", FakeOpenAI::kApiKey}};
  // Downloaded, so that only the subtitle formats' own range bounds the times.
  const std::string audio =
      qorl_testing::sine_audio(qorl_testing::AudioContainer::WAV, 1, 16000, 1.0);
  qorl_testing::HttpServer files;
  files.server().Get(R"(/\w+\.wav)", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(audio, "audio/wav");
  });
  files.start();
  const std::string talk = files.url("/talk.wav"), other = files.url("/other.wav");

  auto several = run({"transcribe", "-b", "whisper", "-f", "srt", talk, other}, env);
  EXPECT_EQ(several.exit_code, kUsageError);
  EXPECT_EQ(
      several.err,
      "qorl-multimodal: several sources with --format srt need --output-dir (one file each)\n");

  const auto out_dir = dir_.path() / "subtitles";
  std::filesystem::create_directory(out_dir);
  for (const std::string format : {"srt", "vtt"}) {
    auto result = run({"transcribe", "-b", "whisper", "-f", format, "--output-dir",
                       out_dir.string(), talk, other},
                      env);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("segment 2: time out of range"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("segment 3: starts after it ends"), std::string::npos) << result.err;
    for (const std::string stem : {"talk", "other"}) {
      const auto file = out_dir / (stem + "." + format);
      std::ifstream in(file);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      EXPECT_EQ(text.find("-"), text.find("-->")) << text;  // no negative time
      EXPECT_EQ(text.find("Backwards."), std::string::npos) << text;
      auto parsed = qorl_testing::run_process(
          {"/usr/bin/ffmpeg", "-v", "error", "-i", file.string(), "-f", "srt", "-"});
      EXPECT_EQ(parsed.exit_code, 0) << parsed.err;
      EXPECT_EQ(parsed.err, "") << file;
      EXPECT_NE(parsed.out.find("99:59:59,999"), std::string::npos) << parsed.out;
      EXPECT_NE(parsed.out.find("Last."), std::string::npos) << parsed.out;
    }
  }
  // Quiet: the same file, no warnings.
  auto quiet = run({"-q", "transcribe", "-b", "whisper", "-f", "vtt", talk}, env);
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");
  auto json =
      run({"transcribe", "-b", "whisper", "--json", "--output-dir", out_dir.string(), talk}, env);
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_TRUE(std::filesystem::exists(out_dir / "talk.json"));
}

TEST_F(CliTest, OutputDirIsMadeWhenMissing) {
  const std::string photo = gps_jpeg("gps.jpg");
  const auto out = dir_.path() / "results" / "today";
  auto made = run({"metadata", "--output-dir", out.string(), photo});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  EXPECT_TRUE(std::filesystem::exists(out / "gps.txt"));

  const std::string file = write("taken", "a file");
  auto refused = run({"metadata", "--output-dir", file, photo});
  EXPECT_EQ(refused.exit_code, kUsageError);
  EXPECT_EQ(refused.err.rfind("qorl-multimodal: --output-dir: cannot make " + file + ": ", 0), 0u)
      << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
}

TEST_F(CliTest, FrameNeverDestroysDataAndWritesTheFormatAsked) {
  const auto video = dir_.path() / "clip.avi";
  qorl_testing::write_solid_colour_video(video, 20, 10.0, qorl_testing::colour_for_frame);
  const auto size = std::filesystem::file_size(video);

  auto onto_input = run({"frame", video.string(), "--at", "1", "-o", video.string(), "-y"});
  EXPECT_EQ(onto_input.exit_code, kUsageError);
  EXPECT_EQ(onto_input.err,
            "qorl-multimodal: the output " + video.string() + " is the input video\n");
  EXPECT_EQ(std::filesystem::file_size(video), size);

  const std::string jpeg = write("frame.jpg", "keep me");
  auto existing = run({"frame", video.string(), "--at", "1", "-o", jpeg});
  EXPECT_EQ(existing.exit_code, kUsageError);
  EXPECT_EQ(existing.err, "qorl-multimodal: " + jpeg + " already exists (-y overwrites it)\n");
  auto overwritten = run({"frame", video.string(), "--at", "1", "-o", jpeg, "-y", "--json"});
  EXPECT_EQ(overwritten.exit_code, 0) << overwritten.err;
  EXPECT_EQ(json_line(overwritten.out)["result"]["format"], "JPEG");
  std::ifstream in(jpeg, std::ios::binary);
  std::string bytes(3, '\0');
  in.read(bytes.data(), 3);
  EXPECT_EQ(bytes, "\xFF\xD8\xFF");

  for (const std::string at : {"nan", "inf", "-1"}) {
    auto bad = run({"frame", video.string(), "--at", at, "-o", (dir_.path() / "x.png").string()});
    EXPECT_EQ(bad.exit_code, kUsageError) << at;
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
  }
  auto gif = run({"frame", video.string(), "--at", "1", "-o", (dir_.path() / "x.gif").string(),
                  "--format", "GIF"});
  EXPECT_EQ(gif.exit_code, kUsageError);
  EXPECT_EQ(std::count(gif.err.begin(), gif.err.end(), '\n'), 1) << gif.err;
  EXPECT_EQ(gif.err.find("GIF"), gif.err.rfind("GIF")) << gif.err;
  auto unknown =
      run({"frame", video.string(), "--at", "1", "-o", (dir_.path() / "x.gif").string()});
  EXPECT_EQ(unknown.exit_code, kUsageError);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x.gif"));

  // The library wraps the reason in its own message: said once.
  const std::string text = write("text.avi", "not a video");
  auto unreadable = run({"frame", text, "--at", "0", "-o", (dir_.path() / "e.png").string()});
  EXPECT_EQ(unreadable.exit_code, kConversionFailed);
  const std::string reason = "Failed to open video file: " + text;
  EXPECT_NE(unreadable.err.find(reason), std::string::npos) << unreadable.err;
  EXPECT_EQ(unreadable.err.find(reason), unreadable.err.rfind(reason)) << unreadable.err;
}

TEST_F(CliTest, BrokenVideoGivesOneLine) {
  const std::string truncated = write("broken.mp4",
                                      "\x00\x00\x00\x18"
                                      "ftypmp42 truncated");
  auto result = run({"frame", truncated, "--at", "0", "-o", (dir_.path() / "f.png").string()});
  EXPECT_EQ(result.exit_code, kConversionFailed);
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

TEST_F(CliTest, WrongInputsAreRefusedBeforeAnyRequest) {
  FakeOpenAI openai;
  const Env env = {{"OPENAI_BASE_URL", openai.base_url()}, {"OPENAI_API_KEY", FakeOpenAI::kApiKey}};
  const std::string audio = wav("a.wav");
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{"transcribe", "-b", "youtube", "http://127.0.0.1:1/file/tone.wav"},
       "qorl-multimodal: not a YouTube link: http://127.0.0.1:1/file/tone.wav"},
      {{"transcribe", "-b", "whisper", "--temperature", "nan", audio},
       "qorl-multimodal: --temperature: "},
      {{"transcribe", "-b", "whisper", "--temperature", "inf", audio},
       "qorl-multimodal: --temperature: "},
      {{"transcribe", "-b", "whisper", "--temperature", "-1", audio},
       "qorl-multimodal: --temperature: "},
      {{"transcribe", "-b", "whisper", "--temperature", "99", audio},
       "qorl-multimodal: --temperature: "},
      {{"transcribe", "-b", "google-cloud", "--alternative-language", "en-US",
        "--alternative-language", "ms-MY", "--alternative-language", "jv-ID",
        "--alternative-language", "su-ID", audio},
       "qorl-multimodal: --alternative-language takes up to 3 language codes"},
      {{"caption", "-j", "0", audio},
       "qorl-multimodal: --jobs: must be a whole number from 1 to 1024"},
      {{}, "qorl-multimodal: turn images"},
  };
  Env with_google = env;
  with_google["GOOGLE_APPLICATION_CREDENTIALS"] = write("sa.json", "{}");
  with_google["GEMINI_API_KEY"] = "fake-gemini-key";
  for (const auto& c : cases) {
    auto result = run(c.args, with_google);
    EXPECT_EQ(result.exit_code, kUsageError) << result.err;
    EXPECT_EQ(result.err.rfind(c.err_start, 0), 0u) << result.err;
    EXPECT_EQ(result.err.find("e+308"), std::string::npos) << result.err;
  }
  EXPECT_TRUE(openai.uploads().empty());
  EXPECT_NE(run({}).err.find("Usage: qorl-multimodal [OPTIONS]"), std::string::npos);
}

// Each backend refuses the settings of the others, and a missing local file is reported before
// any request only by the backends that read local files.
TEST_F(CliTest, EachBackendTakesOnlyItsOwnSettings) {
  const Env env = {{"OPENAI_API_KEY", "k"},
                   {"PROSA_API_KEY", "k"},
                   {"GEMINI_API_KEY", "k"},
                   {"GOOGLE_APPLICATION_CREDENTIALS", write("sa.json", "{}")}};
  const std::string audio = wav("a.wav");
  const std::vector<std::vector<std::string>> refused = {
      {"whisper", "--url", "http://127.0.0.1:1/"},
      {"google-cloud", "--prompt", "p"},
      {"prosa", "--proxy", "http://127.0.0.1:1/"},
      {"youtube", "--model", "m"},
      {"gemini", "--language", "en"},
  };
  for (const auto& c : refused) {
    auto result = run({"transcribe", "-b", c[0], c[1], c[2], audio}, env);
    EXPECT_EQ(result.exit_code, kUsageError) << c[0];
    EXPECT_EQ(result.err,
              "qorl-multimodal: " + c[1] + " does not apply to --backend " + c[0] + "\n");
  }
  for (const char* backend : {"whisper", "prosa"}) {
    auto result = run({"transcribe", "-b", backend, "missing.wav"}, env);
    EXPECT_EQ(result.err, "qorl-multimodal: missing.wav: No such file: missing.wav\n") << backend;
  }
}

TEST_F(CliTest, FailuresNameTheirCauseAndJsonRecordsThem) {
  qorl_testing::HttpServer files;
  files.server().Get("/missing.jpg", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
  });
  files.start();
  const std::string url = files.url("/missing.jpg");
  auto missing = run({"metadata", "--json", url});
  EXPECT_EQ(missing.exit_code, kConversionFailed);
  EXPECT_NE(missing.err.find("404"), std::string::npos) << missing.err;
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
  const json record = json_line(missing.out);
  EXPECT_EQ(record["source"], url);
  EXPECT_NE(record["error"].get<std::string>().find("404"), std::string::npos);

  // A service error that echoes the key, with every log line shown: neither shows the key.
  qorl_testing::HttpServer echo;
  echo.server().Post(
      R"(/v1/audio/transcriptions)", [](const httplib::Request&, httplib::Response& response) {
        response.status = 401;
        response.set_content(
            R"({"error": {"message": "Incorrect API key provided: sk-echoed-secret."}})",
            "application/json");
      });
  echo.start();
  auto whisper =
      run({"-vv", "transcribe", "-b", "whisper", wav("a.wav")},
          {{"OPENAI_BASE_URL", echo.url("/v1")}, {"OPENAI_API_KEY", "sk-echoed-secret"}});
  EXPECT_EQ(whisper.exit_code, kConversionFailed);
  EXPECT_NE(whisper.err.find("Incorrect API key provided: ***"), std::string::npos) << whisper.err;

  // URL passwords and base64 payloads stay out of the debug log.
  auto logged = run({"-vv", "metadata", "http://user:hunter2@127.0.0.1:1/x.jpg?sig=abc123secret"});
  EXPECT_EQ(logged.exit_code, kConversionFailed);
  EXPECT_NE(logged.err.find("REDACTED"), std::string::npos) << logged.err;
}

TEST_F(CliTest, CaptionLanguageAndDefaultsAreStated) {
  auto help = run({"caption", "--help"});
  EXPECT_NE(help.out.find("default Indonesian"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("default 5"), std::string::npos) << help.out;
  gemini_.set_answer_text(R"({"captions": ["A photo."]})");
  auto english = run({"caption", "--language", "English", gps_jpeg("p.jpg")}, gemini_env());
  EXPECT_EQ(english.exit_code, 0) << english.err;
  const std::string sent = gemini_.generate_requests().back().body;
  EXPECT_NE(sent.find("in English"), std::string::npos);
  EXPECT_EQ(sent.find("Indonesian"), std::string::npos);
}

// The progress line needs a terminal: run under script(1), which gives the command one.
TEST_F(CliTest, ProgressLineOnlyWhereItCanBeDrawn) {
  const std::string photo = gps_jpeg("gps.jpg");
  auto terminal_output = [&](const std::string& term, const std::string& options) {
    return qorl_testing::run_process(
               {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "TERM=" + term, "/usr/bin/script",
                "-qec", std::string(QORL_CLI_PATH) + options + " metadata " + photo, "/dev/null"})
        .out;
  };
  EXPECT_NE(terminal_output("xterm", "").find("\033[K"), std::string::npos);
  EXPECT_EQ(terminal_output("dumb", "").find("\033[K"), std::string::npos);
  EXPECT_EQ(terminal_output("xterm", " -q").find("\033[K"), std::string::npos);
}

TEST_F(CliTest, SilentModelsAndEndlessSourcesFailWithinTheLimits) {
  // A model that accepts the request and never answers.
  qorl_testing::FaultProxy silent(gemini_.base_url());
  silent.inject(qorl_testing::Fault::hang(), "", 100);
  auto hung =
      run({"caption", "--timeout", "0.5", gps_jpeg("p.jpg")},
          {{"GOOGLE_GEMINI_BASE_URL", silent.url()}, {"GEMINI_API_KEY", gemini_.api_key()}});
  EXPECT_EQ(hung.exit_code, 1) << hung.err;
  EXPECT_EQ(std::count(hung.err.begin(), hung.err.end(), '\n'), 1) << hung.err;
  EXPECT_NE(hung.err.find("timed out"), std::string::npos) << hung.err;

  // Sources that never end are refused before a byte is read.
  const auto fifo = dir_.path() / "pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = run({"caption", "--timeout", "5", fifo.string()}, gemini_env());
  EXPECT_EQ(piped.exit_code, 1) << piped.err;
  EXPECT_NE(piped.err.find("named pipe"), std::string::npos) << piped.err;
  auto zeros = run({"metadata", "/dev/zero"});
  EXPECT_EQ(zeros.exit_code, 1) << zeros.err;
  EXPECT_NE(zeros.err.find("character device"), std::string::npos) << zeros.err;
}

// A folder of odd but valid media, through every subcommand that asks a model: each source
// gives a result that says something, or a failure that says why; never an empty success.
TEST_F(CliTest, OddMediaNeverGiveAnEmptySuccess) {
  const auto folder = dir_.path() / "odd";
  std::filesystem::create_directories(folder);
  const auto make = [&folder](const std::string& name, std::vector<std::string> arguments) {
    qorl_testing::write_with_ffmpeg(arguments, folder / name);
  };
  make("animated.gif", {"-f", "lavfi", "-i", "testsrc=duration=0.5:size=32x32:rate=10"});
  cv::imwrite((folder / "one-pixel.png").string(), cv::Mat(1, 1, CV_8UC3, cv::Scalar(0, 0, 255)));
  make("large.jpg", {"-f", "lavfi", "-i", "testsrc=size=4000x3000", "-frames:v", "1"});
  write("odd/photo.bmp", qorl_testing::encode_image(".bmp").str());
  write("odd/scan.tiff", qorl_testing::encode_image(".tiff").str());
  make("voice.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});
  make("voice.opus", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libopus"});
  make("silence.wav", {"-f", "lavfi", "-i", "anullsrc=duration=1"});
  make("blip.wav", {"-f", "lavfi", "-i", "sine=duration=0.05"});
  make("clip.mkv", {"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10"});
  make("still.mp4", {"-f", "lavfi", "-i", "color=size=64x48", "-frames:v", "1"});

  struct Case {
    std::vector<std::string> command;
    std::vector<std::string> includes;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{"caption"}, {"*.gif", "*.png", "*.jpg", "*.bmp", "*.tiff"}, R"({"captions": ["Gambar."]})"},
      {{"mermaid"}, {"*.gif", "*.png", "*.jpg", "*.bmp", "*.tiff"}, "graph TD\n  A --> B"},
      {{"transcribe", "-b", "gemini"},
       {"*.m4a", "*.opus", "*.wav"},
       R"({"audio_transcripts": [{"text": "Halo.", "start_time": 0, "end_time": 0.5,
                                  "lang_id": "id"}]})"},
      {{"video"},
       {"*.mkv", "*.mp4"},
       R"({"video_summary": "Layar.", "segments": [{"start_time": 0, "end_time": 1,
           "segment_caption": ["Warna"], "transcripts": [], "keyframes": []}]})"}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.command[0]);
    gemini_.set_answer_text(test.answer);
    std::vector<std::string> args = test.command;
    args.insert(args.end(), {"--json", "--recursive", folder.string()});
    for (const auto& include : test.includes) args.insert(args.end(), {"--include", include});
    const auto result = run(args, gemini_env());
    std::size_t lines = 0, failures = 0;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line); ++lines) {
      const json record = json::parse(line);
      SCOPED_TRACE(record["source"].get<std::string>());
      if (record.contains("error")) {
        ++failures;
        EXPECT_FALSE(record["error"].get<std::string>().empty());
        continue;
      }
      const json& made = record["result"];
      EXPECT_FALSE(made.is_array() ? made.empty() : made["result"].get<std::string>().empty())
          << line;
    }
    EXPECT_EQ(lines, test.command[0] == "transcribe" ? 4u : test.command[0] == "video" ? 2u : 5u)
        << result.out << result.err;
    EXPECT_EQ(result.exit_code, failures == 0 ? 0 : kConversionFailed) << result.err;
  }
}

// Recordings as phones, meeting tools and podcasts make them, through both upload backends; a
// local file never goes to yt-dlp.
TEST_F(CliTest, TranscribesEveryCommonContainer) {
  FakeOpenAI openai;
  openai.set_transcript("english", {{" Hello.", 0.0, 1.0}}, {});
  qorl_testing::FakeGoogle google;
  qorl_testing::FakeStorage storage(google);
  storage.add_bucket("audio");
  qorl_testing::FakeSpeech speech(google, storage);
  speech.finish_with({{"Halo.", "1s", "id-id"}});
  const std::string yt_dlp = write("yt-dlp", "#!/bin/sh\ntouch \"$0.called\"\nexit 1\n");
  std::filesystem::permissions(yt_dlp, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  const Env env = {
      {"OPENAI_BASE_URL", openai.base_url()},
      {"OPENAI_API_KEY", FakeOpenAI::kApiKey},
      {"GOOGLE_APPLICATION_CREDENTIALS", write("key.json", google.account().key_json())},
      {"QORL_SPEECH_ENDPOINT", speech.endpoint()},
      {"STORAGE_EMULATOR_HOST", storage.endpoint()},
      {"QORL_YT_DLP", yt_dlp}};
  const std::vector<std::pair<std::string, std::vector<std::string>>> containers = {
      {"talk.m4a", {"-c:a", "aac"}},
      {"talk.mp4",
       {"-f", "lavfi", "-i", "color=size=64x48:duration=1", "-c:v", "libx264", "-c:a", "aac",
        "-shortest"}},
      {"talk.webm",
       {"-f", "lavfi", "-i", "color=size=64x48:duration=1", "-c:v", "libvpx", "-c:a", "libopus",
        "-shortest"}},
      {"talk.opus", {"-c:a", "libopus"}},
      {"talk.mp3", {"-c:a", "libmp3lame"}}};
  for (const auto& [name, codec] : containers) {
    SCOPED_TRACE(name);
    const std::string path = (dir_.path() / name).string();
    std::vector<std::string> make = {
        "/usr/bin/ffmpeg", "-nostdin", "-loglevel",
        "error",           "-y",       "-f",
        "lavfi",           "-i",       "sine=frequency=440:duration=1"};
    make.insert(make.end(), codec.begin(), codec.end());
    make.push_back(path);
    ASSERT_EQ(qorl_testing::run_process(make).exit_code, 0);
    for (const char* backend : {"whisper", "google-cloud"}) {
      std::vector<std::string> args = {"transcribe", "-b", backend, path};
      if (std::string(backend) == "google-cloud") args.insert(args.end(), {"--bucket", "audio"});
      const auto result = run(args, env);
      EXPECT_EQ(result.exit_code, 0) << backend << ": " << result.err;
      EXPECT_FALSE(result.out.empty()) << backend;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(yt_dlp + ".called"));
}

// Whatever a server, a file or another process does, the command neither destroys data, leaves
// files behind, nor lets what it was sent drive the terminal.
class HostileCli : public CliTest {
 protected:
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The command with a limit of `blocks` on the size of the files it writes: writing past it
  // fails with EFBIG, as on a full disk.
  clients::process::ProcessResult run_with_file_size_limit(int blocks,
                                                           const std::vector<std::string>& args,
                                                           const Env& env) const {
    std::vector<std::string> argv = environment(env);
    argv.insert(argv.end(),
                {"/bin/sh", "-c",
                 "ulimit -f " + std::to_string(blocks) + "; trap '' XFSZ; exec \"$0\" \"$@\"",
                 QORL_CLI_PATH});
    argv.insert(argv.end(), args.begin(), args.end());
    return qorl_testing::run_process(argv);
  }
};

TEST_F(HostileCli, OutputDirNeverWritesThroughSymlink) {
  gemini_.set_answer_text(R"({"captions": ["A new caption."]})");
  const std::string photo = gps_jpeg("photo.jpg");
  const std::string victim = write("victim.txt", "precious");
  const auto out = dir_.path() / "out";
  std::filesystem::create_directory(out);
  std::filesystem::create_symlink(victim, out / "photo.txt");

  auto result = run({"caption", "--output-dir", out.string(), photo}, gemini_env());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(read(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(out / "photo.txt"));
  EXPECT_EQ(read(out / "photo.txt"), "A new caption.\n");

  // frame -y replaces a link at its output, never the file it points to.
  const auto video = dir_.path() / "clip.avi";
  qorl_testing::write_solid_colour_video(video, 20, 10.0, qorl_testing::colour_for_frame);
  const std::string image_victim = write("victim.png", "precious");
  const auto link = dir_.path() / "frame.png";
  std::filesystem::create_symlink(image_victim, link);
  auto frame = run({"frame", video.string(), "--at", "1", "-o", link.string(), "-y"});
  EXPECT_EQ(frame.exit_code, 0) << frame.err;
  EXPECT_EQ(read(image_victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read(link).substr(1, 3), "PNG");
}

TEST_F(HostileCli, FailedWriteLeavesTheOldFileWhole) {
  gemini_.set_answer_text(R"({"captions": ["A new caption."]})");
  const std::string photo = gps_jpeg("photo.jpg");
  const auto out = dir_.path() / "out";
  std::filesystem::create_directory(out);
  const std::string old = write("out/photo.txt", "old caption\n");

  // No byte may be written: every write fails with EFBIG, as on a full disk.
  auto caption =
      run_with_file_size_limit(0, {"caption", "--output-dir", out.string(), photo}, gemini_env());
  EXPECT_EQ(caption.exit_code, kConversionFailed) << caption.err;
  EXPECT_NE(caption.err.find("cannot write " + old + ": File too large"), std::string::npos)
      << caption.err;
  EXPECT_EQ(read(old), "old caption\n");
  EXPECT_EQ(names_in(out), std::vector<std::string>{"photo.txt"});

  const auto video = dir_.path() / "clip.avi";
  qorl_testing::write_solid_colour_video(video, 20, 10.0, qorl_testing::colour_for_frame);
  const std::string image = write("frames/frame.png", "old frame");
  auto frame =
      run_with_file_size_limit(0, {"frame", video.string(), "--at", "1", "-o", image, "-y"}, {});
  EXPECT_EQ(frame.exit_code, kConversionFailed) << frame.err;
  EXPECT_EQ(read(image), "old frame");
  EXPECT_EQ(names_in(dir_.path() / "frames"), std::vector<std::string>{"frame.png"});
}

// Another writer still holds the file the run replaces: the run's file is whole all the same.
TEST_F(HostileCli, ConcurrentWriterNeverMixesIntoTheResult) {
  gemini_.set_answer_text(R"({"captions": ["The second run's caption."]})");
  const std::string photo = gps_jpeg("photo.jpg");
  const auto out = dir_.path() / "out";
  std::filesystem::create_directory(out);
  const std::string half(4096, 'A');
  std::ofstream first(out / "photo.txt", std::ios::binary | std::ios::trunc);
  first << half << std::flush;

  auto second = run({"caption", "--output-dir", out.string(), photo}, gemini_env());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  first << half << std::flush;
  first.close();
  EXPECT_EQ(read(out / "photo.txt"), "The second run's caption.\n");
}

TEST_F(HostileCli, InterruptRemovesTemporaryFiles) {
  const auto temporary = dir_.path() / "tmp";
  std::filesystem::create_directory(temporary);
  const auto started = dir_.path() / "ffmpeg.pid";
  // An ffmpeg that says it runs, then takes its time.
  const std::string ffmpeg =
      write("ffmpeg", "#!/bin/sh\necho $$ > '" + started.string() + ".new'\nmv '" +
                          started.string() + ".new' '" + started.string() + "'\nexec sleep 60\n");
  std::filesystem::permissions(ffmpeg, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  const std::string m4a = (dir_.path() / "talk.m4a").string();
  ASSERT_EQ(qorl_testing::run_process({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f",
                                       "lavfi", "-i", "sine=duration=1", "-c:a", "aac", m4a})
                .exit_code,
            0);
  FakeOpenAI openai;
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove(started);
    std::vector<std::string> argv = environment({{"TMPDIR", temporary.string()},
                                                 {"QORL_FFMPEG", ffmpeg},
                                                 {"OPENAI_BASE_URL", openai.base_url()},
                                                 {"OPENAI_API_KEY", FakeOpenAI::kApiKey}});
    argv.insert(argv.end(), {QORL_CLI_PATH, "transcribe", "-b", "whisper", m4a});
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    // Until the conversion is under way (a guard against hanging, not a measure of speed).
    for (int i = 0; i < 6000 && !std::filesystem::exists(started); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(started));
    EXPECT_FALSE(std::filesystem::is_empty(temporary));
    ::kill(pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    EXPECT_EQ(names_in(temporary), std::vector<std::string>{});
    // The fake ffmpeg is gone with the conversion.
    pid_t ffmpeg_pid = 0;
    std::ifstream(started) >> ffmpeg_pid;
    ASSERT_GT(ffmpeg_pid, 0);
    const bool still_there = ::kill(ffmpeg_pid, 0) == 0;
    if (still_there) ::kill(ffmpeg_pid, SIGKILL);
    EXPECT_FALSE(still_there);
  }
  EXPECT_TRUE(openai.uploads().empty());
}

TEST_F(HostileCli, StaleTemporariesOfKilledRunsAreRemoved) {
  const auto temporary = dir_.path() / "tmp";
  std::filesystem::create_directory(temporary);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
  const auto make = [&](const std::string& name) {
    return dir_.write("tmp/" + name, "left behind");
  };
  make("qorl-ffmpeg-" + dead + "-a1B2c3");
  make("qorl-youtube-" + dead + "-d4E5f6/clip.m4a");
  make("qorl-ffmpeg-" + alive + "-g7H8i9");
  make("other-" + dead + "-j0K1l2");
  make("qorl-ffmpeg-" + dead + "-toolong7");
  const std::string outside = write("outside.txt", "kept");
  std::filesystem::create_symlink(outside, temporary / ("qorl-ffmpeg-" + dead + "-m3N4o5"));

  auto result = run({"metadata", gps_jpeg("gps.jpg")}, {{"TMPDIR", temporary.string()}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(names_in(temporary),
            (std::vector<std::string>{
                "other-" + dead + "-j0K1l2", "qorl-ffmpeg-" + alive + "-g7H8i9",
                "qorl-ffmpeg-" + dead + "-m3N4o5", "qorl-ffmpeg-" + dead + "-toolong7"}));
  EXPECT_EQ(read(outside), "kept");
}

TEST_F(HostileCli, FailedDownloadKeepsItsHttpStatusInEverySubcommand) {
  qorl_testing::HttpServer files;
  files.server().Get("/missing.jpg", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
  });
  files.start();
  const std::string url = files.url("/missing.jpg");
  const Env env = {{"GOOGLE_GEMINI_BASE_URL", gemini_.base_url()},
                   {"GEMINI_API_KEY", gemini_.api_key()},
                   {"OPENAI_BASE_URL", "http://127.0.0.1:1/v1"},
                   {"OPENAI_API_KEY", FakeOpenAI::kApiKey}};
  for (const std::vector<std::string>& args : {std::vector<std::string>{"caption"},
                                               {"mermaid"},
                                               {"transform"},
                                               {"video"},
                                               {"metadata"},
                                               {"transcribe", "-b", "whisper"}}) {
    auto with_url = args;
    with_url.push_back(url);
    auto result = run(with_url, env);
    EXPECT_EQ(result.exit_code, kConversionFailed) << args[0];
    EXPECT_EQ(result.err.rfind("qorl-multimodal: " + url + ": ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("status code: 404"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
  EXPECT_TRUE(gemini_.generate_requests().empty());
}

TEST_F(HostileCli, EmptyFileSaysSo) {
  const std::string empty = write("photo.jpg", "");
  const Env env = {{"GEMINI_API_KEY", gemini_.api_key()}, {"OPENAI_API_KEY", FakeOpenAI::kApiKey}};
  for (const std::vector<std::string>& args : {std::vector<std::string>{"caption"},
                                               {"mermaid"},
                                               {"transform"},
                                               {"video"},
                                               {"metadata"},
                                               {"transcribe", "-b", "whisper"},
                                               {"transcribe", "-b", "gemini"}}) {
    auto with_file = args;
    with_file.push_back(empty);
    auto result = run(with_file, env);
    EXPECT_EQ(result.exit_code, kConversionFailed) << args[0];
    EXPECT_EQ(result.err, "qorl-multimodal: " + empty + ": empty file\n") << args[0];
  }
}

TEST_F(HostileCli, MalformedServiceAccountKeyIsAUsageError) {
  qorl_testing::FakeGoogle google;
  qorl_testing::FakeStorage storage(google);
  storage.add_bucket("audio");
  qorl_testing::FakeSpeech speech(google, storage);
  json not_pem = json::parse(google.account().key_json());
  not_pem["private_key"] = "not a key";
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"not json", "{\"type\": \"service_account\", "},
      {"not a key file", "[1, 2]"},
      {"missing fields", "{}"},
      {"not PEM", not_pem.dump()}};
  for (const auto& [what, content] : keys) {
    SCOPED_TRACE(what);
    const std::string key = write("key.json", content);
    auto result = run({"transcribe", "-b", "google-cloud", "--bucket", "audio", wav("a.wav")},
                      {{"GOOGLE_APPLICATION_CREDENTIALS", key},
                       {"QORL_SPEECH_ENDPOINT", speech.endpoint()},
                       {"STORAGE_EMULATOR_HOST", storage.endpoint()}});
    EXPECT_EQ(result.exit_code, kUsageError) << result.err;
    EXPECT_EQ(result.err.rfind("qorl-multimodal: GOOGLE_APPLICATION_CREDENTIALS: " + key + ": ", 0),
              0u)
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // Said once.
    const std::string said = result.err.substr(result.err.rfind(": ") + 2);
    EXPECT_EQ(result.err.find(said), result.err.rfind(said)) << result.err;
    EXPECT_EQ(result.err.find("not a key"), std::string::npos) << result.err;
  }
  EXPECT_TRUE(speech.recognitions().empty());
}

TEST_F(HostileCli, ControlCharactersAreEscapedOnATerminal) {
  // The caption holds ESC, BEL and CSI (a C1 control); the file name a title-setting sequence.
  gemini_.set_answer_text(R"({"captions": ["red\u001b]0;pwned\u0007 alert\u009b2J done"]})");
  const std::string photo = gps_jpeg("photo.jpg");
  const std::string evil = (dir_.path() / "evil\x1b]0;owned\x07.jpg").string();
  auto on_terminal = [&](const std::string& options) {
    return qorl_testing::run_process(
               {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "TERM=xterm",
                "GOOGLE_GEMINI_BASE_URL=" + gemini_.base_url(),
                "GEMINI_API_KEY=" + gemini_.api_key(), "CLI=" + std::string(QORL_CLI_PATH),
                "PHOTO=" + photo, "EVIL=" + evil, "/usr/bin/script", "-qec",
                "\"$CLI\" -q caption " + options + " \"$PHOTO\" \"$EVIL\"", "/dev/null"})
        .out;
  };
  const std::string text = on_terminal("");
  EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos) << text;
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  EXPECT_NE(text.find("red\\x1b]0;pwned\\x07 alert\\u009b2J done"), std::string::npos) << text;
  EXPECT_NE(text.find("evil\\x1b]0;owned\\x07.jpg: No such file"), std::string::npos) << text;

  // JSON has escapes of its own; pipes and files get the text as it came.
  const std::string lines = on_terminal("--json");
  EXPECT_EQ(lines.find_first_of("\x1b\x07"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("result":"red\u001b]0;pwned\u0007 alert)"), std::string::npos) << lines;
  const std::string raw =
      "red\x1b]0;pwned\x07 alert\xc2\x9b"
      "2J done\n";
  EXPECT_EQ(run({"caption", photo}, gemini_env()).out, raw);
  const auto out = dir_.path() / "out";
  EXPECT_EQ(run({"caption", "--output-dir", out.string(), photo}, gemini_env()).exit_code, 0);
  EXPECT_EQ(read(out / "photo.txt"), raw);
}

}  // namespace

// Corpus runs: sources from lists and folders, a results store, resume after a kill or a signal.
class CorpusCli : public CliTest {
 protected:
  // `count` distinct JPEGs, listed in list.txt with a comment and a blank line among them.
  std::vector<std::string> photos(int count) {
    std::vector<std::string> paths;
    std::string list = "# photos\n\n";
    for (int i = 0; i < count; ++i) {
      const qorl_testing::Bgr colour{static_cast<unsigned char>(10 * i), 100, 200};
      paths.push_back(write("photo" + std::to_string(i) + ".jpg",
                            qorl_testing::encode_image(".jpg", colour).str()));
      list += paths.back() + "\n";
    }
    write("list.txt", list);
    return paths;
  }
  std::string store() const { return (dir_.path() / "results.db").string(); }
  std::string list() const { return (dir_.path() / "list.txt").string(); }

  // How many model requests carried the image at `path`.
  int requests_for(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    const std::string image{std::istreambuf_iterator<char>(in), {}};
    const std::string encoded = qorl_core::base64_encode(image);
    int count = 0;
    for (const auto& request : gemini_.generate_requests()) {
      count += request.body.find(encoded) != std::string::npos;
    }
    return count;
  }

  // The command started in the background.
  pid_t start(const std::vector<std::string>& args, const Env& env) const {
    std::vector<std::string> argv = environment(env);
    argv.push_back(QORL_CLI_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, pointers[0], &quiet, nullptr, pointers.data(), environ), 0);
    posix_spawn_file_actions_destroy(&quiet);
    return pid;
  }

  // Waits (a guard against hanging, not a measure of speed) until the fake has had `count`
  // requests.
  void await_requests(std::size_t count) const {
    for (int i = 0; i < 3000 && gemini_.generate_requests().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(gemini_.generate_requests().size(), count);
  }

  static int exit_status(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<json> exported() const {
    std::vector<json> rows;
    std::istringstream lines(run({"store", store(), "--export"}).out);
    for (std::string line; std::getline(lines, line);) rows.push_back(json::parse(line));
    return rows;
  }
};

TEST_F(CorpusCli, StoreConvertsEachKeyOnceAndReusesTheSameBytes) {
  gemini_.set_answer_text(R"({"captions": ["Sebuah foto."]})");
  const auto paths = photos(6);
  auto first =
      run({"caption", "--from", list(), "--store", store(), "--json", "-j", "3"}, gemini_env());
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 6) << first.out;
  // The summary, with the tokens the service reported.
  EXPECT_EQ(first.err,
            "6 done, 0 failed; 60 tokens in, 30 out; " + first.err.substr(first.err.rfind(' ') + 1))
      << first.err;
  EXPECT_EQ(json::parse(first.out.substr(0, first.out.find('\n')))["usage"],
            json::parse(R"({"input_tokens": 10, "output_tokens": 5, "total_tokens": 15,
                            "audio_seconds": 0, "requests": 1})"));
  EXPECT_EQ(gemini_.generate_requests().size(), 6u);

  // Again, with one of the photos under another name: all from the store, nothing sent.
  const std::string renamed = write("renamed.jpg", [&] {
    std::ifstream in(paths[2], std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  }());
  auto again =
      run({"caption", renamed, "--from", list(), "--store", store(), "--json"}, gemini_env());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  std::istringstream lines(again.out);
  int cached = 0;
  for (std::string line; std::getline(lines, line);)
    cached += json::parse(line).value("cached", false);
  EXPECT_EQ(cached, 7) << again.out;
  EXPECT_NE(again.err.find("7 done (7 from the store)"), std::string::npos) << again.err;
  EXPECT_EQ(gemini_.generate_requests().size(), 6u);

  // Another option is another answer.
  auto other = run({"caption", paths[0], "--captions", "2", "--store", store()}, gemini_env());
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(gemini_.generate_requests().size(), 7u);

  EXPECT_EQ(exported().size(), 7u);
  EXPECT_EQ(run({"store", store()}).out, "7 done, 0 failed; 70 tokens in, 35 out\n");
}

TEST_F(CorpusCli, KilledRunsResumeWithoutPayingTwice) {
  gemini_.set_answer_text(R"({"captions": ["Sebuah foto."]})");
  const auto paths = photos(12);
  for (int i = 0; i < 12; ++i) {
    gemini_.queue_reply({200, FakeGeminiServer::answer_body(R"({"captions": ["Lambat."]})"),
                         std::chrono::milliseconds(150)});
  }
  const std::vector<std::string> args = {"caption", "--from", list(), "--store",
                                         store(),   "-j",     "3"};
  // Killed at several points, then run to the end.
  for (const std::size_t kill_after : {1u, 4u, 8u}) {
    const pid_t pid = start(args, gemini_env());
    await_requests(kill_after);
    ::kill(pid, SIGKILL);
    exit_status(pid);
    std::map<std::string, int> stored;  // source -> requests that carried it so far
    for (const auto& row : exported()) {
      const std::string source = row["source"];
      stored[source] = requests_for(source);
    }
    const std::size_t before = gemini_.generate_requests().size();
    auto resumed = run(args, gemini_env());
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    // What was stored before the kill never reaches the service again.
    for (const auto& [path, requests] : stored) EXPECT_EQ(requests_for(path), requests) << path;
    EXPECT_LE(gemini_.generate_requests().size() - before, 12 - stored.size());
    EXPECT_EQ(exported().size(), 12u);
    if (kill_after != 8u) std::filesystem::remove(store());
  }
}

TEST_F(CorpusCli, TwoProcessesOnOneStoreConvertEachSourceOnce) {
  const auto paths = photos(10);
  for (int i = 0; i < 10; ++i) {
    gemini_.queue_reply({200, FakeGeminiServer::answer_body(R"({"captions": ["Lambat."]})"),
                         std::chrono::milliseconds(100)});
  }
  const std::vector<std::string> args = {"caption", "--from", list(), "--store",
                                         store(),   "-j",     "3"};
  const pid_t first = start(args, gemini_env());
  const pid_t second = start(args, gemini_env());
  EXPECT_EQ(exit_status(first), 0);
  EXPECT_EQ(exit_status(second), 0);
  for (const auto& path : paths) EXPECT_EQ(requests_for(path), 1) << path;
  EXPECT_EQ(exported().size(), 10u);
}

TEST_F(CorpusCli, DailyQuotaEndsTheRunAndARerunResumes) {
  gemini_.set_answer_text(R"({"captions": ["Sebuah foto."]})");
  const auto paths = photos(6);
  gemini_.set_daily_quota(2);
  const std::vector<std::string> args = {"caption", "--from", list(), "--store", store()};
  auto stopped = run(args, gemini_env());
  EXPECT_EQ(stopped.exit_code, 75) << stopped.err;
  EXPECT_NE(stopped.err.find("the same command with the same --store resumes"), std::string::npos)
      << stopped.err;
  EXPECT_EQ(exported().size(), 2u);

  gemini_.reset_daily_quota();
  auto resumed = run(args, gemini_env());
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(exported().size(), 6u);
  for (const auto& path : paths) EXPECT_LE(requests_for(path), 2) << path;
}

TEST_F(CorpusCli, InterruptedRunLeavesNoClaimAndResumes) {
  photos(4);
  for (int i = 0; i < 4; ++i) {
    gemini_.queue_reply({200, FakeGeminiServer::answer_body(R"({"captions": ["Lambat."]})"),
                         std::chrono::milliseconds(3000)});
  }
  const std::vector<std::string> args = {"caption", "--from", list(), "--store",
                                         store(),   "-j",     "4"};
  const pid_t pid = start(args, gemini_env());
  await_requests(4);
  ::kill(pid, SIGINT);
  EXPECT_EQ(exit_status(pid), 128 + SIGINT);
  EXPECT_EQ(run({"store", store()}).out, "0 done, 0 failed\n");
  gemini_.set_answer_text(R"({"captions": ["Sebuah foto."]})");
  EXPECT_EQ(run(args, gemini_env()).exit_code, 0);
  EXPECT_EQ(run({"store", store()}).out, "4 done, 0 failed; 40 tokens in, 20 out\n");
}

TEST_F(CorpusCli, FoldersListsAndBadStoresAreSaidPlainly) {
  gemini_.set_answer_text(R"({"captions": ["Sebuah foto."]})");
  photos(3);
  write("album/a.jpg", qorl_testing::encode_image(".jpg", {1, 2, 3}).str());
  write("album/notes.txt", "not a photo");
  write("album/.git/b.jpg", qorl_testing::encode_image(".jpg", {4, 5, 6}).str());
  auto walked = run({"caption", "--recursive", (dir_.path() / "album").string(), "--include",
                     "*.jpg", "--exclude", ".git"},
                    gemini_env());
  EXPECT_EQ(walked.exit_code, 0) << walked.err;
  EXPECT_EQ(walked.out,
            "==> " + (dir_.path() / "album" / "a.jpg").string() + " <==\nSebuah foto.\n");

  // A line that is no source fails alone; the others are converted.
  write("mixed.jsonl", "{\"source\": \"" + (dir_.path() / "photo0.jpg").string() +
                           "\", \"captions\": 1}\n{\"id\": 3}\n");
  auto mixed = run({"caption", "--from", (dir_.path() / "mixed.jsonl").string()}, gemini_env());
  EXPECT_EQ(mixed.exit_code, kConversionFailed);
  EXPECT_NE(mixed.err.find("mixed.jsonl:2: "), std::string::npos) << mixed.err;
  EXPECT_NE(mixed.out.find("Sebuah foto."), std::string::npos) << mixed.out;

  // Lists and folders that are not there are usage errors.
  EXPECT_EQ(run({"caption", "--from", "missing.txt"}, gemini_env()).err,
            "qorl-multimodal: --from: cannot read missing.txt\n");
  EXPECT_EQ(run({"caption", "--recursive", list()}, gemini_env()).exit_code, kUsageError);

  // A file that is no store is left as it was.
  const std::string not_a_store = write("notes.db", "my notes");
  auto refused = run({"caption", "--from", list(), "--store", not_a_store}, gemini_env());
  EXPECT_EQ(refused.exit_code, kConversionFailed);
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  std::ifstream kept(not_a_store);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "my notes");
}

TEST_F(CorpusCli, BatchModeSubmitsOnceAndARerunCollects) {
  gemini_.set_batch_answer_text(R"({"captions": ["Sebuah foto."]})");
  const auto paths = photos(3);
  std::ofstream(list(), std::ios::app)
      << R"({"source": ")" << paths[0] << R"(", "one_liner": "please fail in batch"})"
      << "\n";
  std::vector<std::string> args = {"caption", "--from", list(),         "--store",
                                   store(),   "--json", "--batch-poll", "0.01"};

  // Detached: one batch submitted, read once while it runs, and every source left waiting.
  args.push_back("--batch-detach");
  auto detached = run(args, gemini_env());
  EXPECT_EQ(detached.exit_code, 75) << detached.err;
  EXPECT_EQ(detached.out, "");
  EXPECT_NE(detached.err.find(paths[1] + ": waiting in batches/"), std::string::npos)
      << detached.err;
  EXPECT_NE(detached.err.find("4 results are still being made in Gemini batch jobs"),
            std::string::npos)
      << detached.err;
  ASSERT_EQ(gemini_.batches().size(), 1u);
  EXPECT_EQ(gemini_.batches().begin()->second.size(), 4u);

  // The rerun collects that batch: nothing is sent again, and the request the batch failed is
  // that source's failure.
  args.back() = "--batch";
  auto collected = run(args, gemini_env());
  EXPECT_EQ(collected.exit_code, 1) << collected.err;
  EXPECT_EQ(gemini_.batches().size(), 1u);
  EXPECT_TRUE(gemini_.generate_requests().empty());
  EXPECT_EQ(std::count(collected.out.begin(), collected.out.end(), '\n'), 4) << collected.out;
  EXPECT_NE(collected.out.find("Request contains an invalid argument."), std::string::npos)
      << collected.out;
  EXPECT_NE(collected.err.find("3 done, 1 failed (batch mode)"), std::string::npos)
      << collected.err;
  EXPECT_EQ(exported().size(), 3u);

  // Batch mode is for Gemini; another backend refuses it.
  EXPECT_EQ(run({"transcribe", "-b", "whisper", paths[0], "--batch"}, gemini_env()).exit_code, 2);
}

TEST_F(CorpusCli, BatchRunKilledAfterSubmissionIsCollectedNotResubmitted) {
  gemini_.set_batch_answer_text(R"({"captions": ["Sebuah foto."]})");
  photos(3);
  gemini_.set_batch_states({"BATCH_STATE_PENDING", "BATCH_STATE_RUNNING", "BATCH_STATE_RUNNING",
                            "BATCH_STATE_RUNNING", "BATCH_STATE_RUNNING", "BATCH_STATE_SUCCEEDED"});
  const pid_t pid =
      start({"caption", "--from", list(), "--store", store(), "--batch", "--batch-poll", "1"},
            gemini_env());
  // Killed once it polls: by then the batch was submitted and stored.
  const auto polls = [this] {
    int count = 0;
    for (const auto& request : gemini_.requests()) {
      count += request.method == "GET" && request.path.find("/batches/") != std::string::npos;
    }
    return count;
  };
  for (int i = 0; i < 3000 && polls() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(gemini_.batches().size(), 1u);
  ::kill(pid, SIGKILL);
  exit_status(pid);

  auto collected =
      run({"caption", "--from", list(), "--store", store(), "--batch", "--batch-poll", "0.01"},
          gemini_env());
  EXPECT_EQ(collected.exit_code, 0) << collected.err;
  EXPECT_EQ(gemini_.batches().size(), 1u);
  EXPECT_EQ(run({"store", store()}).out,
            "3 done (3 in batch mode), 0 failed; 30 tokens in, 15 out\n");
}
