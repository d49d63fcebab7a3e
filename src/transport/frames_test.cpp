#include "transport/frames.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelto::transport {
namespace {

TEST(FrameInbound, BindsEveryKey) {
  auto f = parseInboundFrame(
      R"({"type":"job","jobId":"j1","command":"echo hi","shell":"sh","runAs":"ana","sessionId":"s1",)"
      R"("data":"aGk=","cols":65535,"rows":0,"iceServers":[{"urls":["stun:h:3478"]}],"signal":{"sdp":"v=0"},)"
      R"("version":"1.3.0","url":"https://h/a","sha256":"ab","sig":"c2ln","opId":"o1","path":"/tmp",)"
      R"("seq":-9223372036854775808})");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->type, "job");
  EXPECT_EQ(f->jobId, "j1");
  EXPECT_EQ(f->command, "echo hi");
  EXPECT_EQ(f->shell, "sh");
  EXPECT_EQ(f->runAs, "ana");
  EXPECT_EQ(f->sessionId, "s1");
  EXPECT_EQ(f->data, "aGk=");
  EXPECT_EQ(f->cols, 65535);
  EXPECT_EQ(f->rows, 0);
  EXPECT_EQ(f->iceServers, R"([{"urls":["stun:h:3478"]}])");
  EXPECT_EQ(f->signal, R"({"sdp":"v=0"})");
  EXPECT_EQ(f->version, "1.3.0");
  EXPECT_EQ(f->url, "https://h/a");
  EXPECT_EQ(f->sha256, "ab");
  EXPECT_EQ(f->sig, "c2ln");
  EXPECT_EQ(f->opId, "o1");
  EXPECT_EQ(f->path, "/tmp");
  EXPECT_EQ(f->seq, INT64_MIN);
}

TEST(FrameInbound, AbsentUnknownAndOtherCaseKeysLeaveZeroValues) {
  struct Case {
    const char* message;
    const char* type;
    const char* jobId;
  } cases[] = {
      {R"({"type":"commit"})", "commit", ""},
      {R"({"type":"job","jobId":"j","JobID":"other","extra":{"deep":[1,2]},"cols":null})", "job", "j"},
      {R"({"JOBID":"x","Type":"job"})", "", ""},
  };
  for (const Case& c : cases) {
    auto f = parseInboundFrame(c.message);
    ASSERT_TRUE(f) << c.message << ": " << f.error().message();
    EXPECT_EQ(f->type, c.type) << c.message;
    EXPECT_EQ(f->jobId, c.jobId) << c.message;
    EXPECT_EQ(f->cols, 0) << c.message;
    EXPECT_EQ(f->iceServers, "") << c.message;
    EXPECT_EQ(f->seq, 0) << c.message;
  }
}

TEST(FrameInbound, RejectsWholeFrameOnBadValues) {
  struct Case {
    const char* message;
    const char* error;
  } cases[] = {
      {R"({"type":"term_resize","sessionId":"s","cols":65536,"rows":24})",
       "parse frame: json: field cols is not an integer in range"},
      {R"({"type":"term_resize","sessionId":"s","cols":-1,"rows":24})",
       "parse frame: json: field cols is not an integer in range"},
      {R"({"type":"term_resize","cols":80.5})", "parse frame: json: field cols is not an integer in range"},
      {R"({"type":"term_resize","rows":"24"})", "parse frame: json: field rows is not an integer in range"},
      {R"({"type":"fs_chunk","seq":9223372036854775808})", "parse frame: json: field seq is not an integer in range"},
      {R"({"type":"job","jobId":7})", "parse frame: json: field jobId is not a string"},
      {R"({"type":["job"]})", "parse frame: json: field type is not a string"},
      {R"(["type","job"])", "parse frame: not a JSON object"},
      {R"("job")", "parse frame: not a JSON object"},
      {R"({"type":"job")", "parse frame: invalid JSON"},
      {"", "parse frame: invalid JSON"},
  };
  for (const Case& c : cases) {
    auto f = parseInboundFrame(c.message);
    ASSERT_FALSE(f) << c.message;
    EXPECT_EQ(f.error().message(), c.error) << c.message;
  }
}

TEST(FrameAuth, ChallengeAndOk) {
  auto nonce = parseAuthChallenge(R"({"type":"auth_challenge","nonce":"6e6f6e6365"})");
  ASSERT_TRUE(nonce);
  EXPECT_EQ(*nonce, "6e6f6e6365");

  struct Case {
    const char* message;
    const char* error;
  } bad[] = {
      {R"({"type":"auth_challenge","nonce":""})",
       R"(expected auth_challenge, got "{\"type\":\"auth_challenge\",\"nonce\":\"\"}")"},
      {R"({"type":"auth_ok"})", R"(expected auth_challenge, got "{\"type\":\"auth_ok\"}")"},
      {R"({"type":"Auth_Challenge","nonce":"n"})",
       R"(expected auth_challenge, got "{\"type\":\"Auth_Challenge\",\"nonce\":\"n\"}")"},
      {R"({"type":"auth_challenge","nonce":5})",
       R"(expected auth_challenge, got "{\"type\":\"auth_challenge\",\"nonce\":5}")"},
      {"not json", R"(expected auth_challenge, got "not json")"},
  };
  for (const Case& c : bad) {
    auto r = parseAuthChallenge(c.message);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.error);
  }

  EXPECT_TRUE(isAuthOk(R"({"type":"auth_ok","extra":1})"));
  EXPECT_FALSE(isAuthOk(R"({"type":"error","message":"bad cert"})"));
  EXPECT_FALSE(isAuthOk(R"({"type":"AUTH_OK"})"));
  EXPECT_FALSE(isAuthOk("auth_ok"));
}

TEST(FrameInbound, LargeFramesReadAsAnyOther) {
  // Large frames take a shorter way to their data; what they bind to, and which ones are refused,
  // must be exactly what the JSON library makes of them.
  const std::string big(20000, 'A');
  struct Case {
    std::string message;
    bool ok;
    std::string data;
    std::string signal = "";
    std::int64_t seq = 0;
  };
  const Case cases[] = {
      {R"({"type":"fs_chunk","opId":"u","seq":3,"data":")" + big + R"("})", true, big, "", 3},
      {" {\n \"data\" :\t\"" + big + "\" , \"seq\" : 7 } ", true, big, "", 7},
      {R"({"signal":{"data":"x","a":[1,{"b":"}\"]"}]},"data":")" + big + R"(","seq":-1})", true, big,
       R"({"data":"x","a":[1,{"b":"}\"]"}]})", -1},
      {R"({"data":"x","data":")" + big + R"("})", true, big},
      {R"({"data":")" + big + R"(\n"})", true, big + "\n"},
      {R"({"data":")" + big + "\xc3\xa9\"}", true, big + "\xc3\xa9"},
      {R"({"data":")" + big + R"(","pad":"\u0041"})", true, big},
      {R"({"data":")" + big + R"(")", false, ""},
      {R"({"type":tru"e, "data":")" + big + R"("})", false, ""},
      {R"({"seq":"3","data":")" + big + R"("})", false, ""},
      {R"({"data":5,"pad":")" + big + R"("})", false, ""},
      {R"({"data":")" + big + "\x01\"}", false, ""},
      {R"({"data":")" + big + "\xff\"}", false, ""},
      {R"({"data":")" + big + R"("} trailing)", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 40) + "…" + c.message.substr(c.message.size() - 20));
    auto f = parseInboundFrame(c.message);
    ASSERT_EQ(f.has_value(), c.ok);
    if (!f) {
      EXPECT_TRUE(f.error().message().starts_with("parse frame: ")) << f.error().message();
      continue;
    }
    EXPECT_EQ(f->data, c.data);
    EXPECT_EQ(f->signal, c.signal);
    EXPECT_EQ(f->seq, c.seq);
  }
}

TEST(FrameInbound, NestingBeyondTheLimitDropsTheFrame) {
  // A peer's deeply nested value must be refused, not written back out by a recursive serialiser.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string tooDeep = "parse frame: invalid JSON: nested deeper than 64 levels";
  struct Case {
    std::string message;
    std::string error;  // empty: the frame parses
  } cases[] = {
      {R"({"type":"no_such","signal":)" + nested(100000) + "}", tooDeep},
      {R"({"type":"signal","signal":)" + nested(63) + "}", ""},
      {R"({"type":"signal","signal":)" + nested(64) + "}", tooDeep},
      // Brackets inside strings are text, and escaped quotes do not end a string.
      {R"({"type":"job","command":"\"[[[[\\)" + nested(100) + R"("})", ""},
      // A large upload chunk is parsed in two pieces; the depth limit holds for both.
      {R"({"type":"fs_chunk","data":")" + std::string(32 * 1024, 'A') + R"(","x":)" + nested(1000) + "}", tooDeep},
  };
  for (const Case& c : cases) {
    auto f = parseInboundFrame(c.message);
    if (c.error.empty()) {
      EXPECT_TRUE(f) << c.message.substr(0, 60) << ": " << f.error().message();
    } else {
      ASSERT_FALSE(f) << c.message.substr(0, 60);
      EXPECT_EQ(f.error().message(), c.error);
    }
  }
}

TEST(FrameOutbound, ExactTexts) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {authResponseFrame("PEM", "c2ln", "", "", ""), R"({"type":"auth_response","cert":"PEM","sig":"c2ln"})"},
      {authResponseFrame("PEM", "c2ln", "candidate", "1.2.0", "1.0.0"),
       R"({"type":"auth_response","cert":"PEM","sig":"c2ln","role":"candidate","version":"1.2.0",)"
       R"("watchdogVersion":"1.0.0"})"},
      {heartbeatFrame({}),
       R"({"type":"heartbeat","metrics":{"cpuPercent":0.0,"memUsedBytes":0,"memTotalBytes":0,"disks":[],)"
       R"("lastUser":"","hostname":""}})"},
      {jobOutputFrame("j", "stdout", "a\xff" "b\xc3"), "{\"type\":\"job_output\",\"jobId\":\"j\",\"stream\":\"stdout\","
                                                     "\"data\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}"},
      {jobOutputFrame("j", "stdout", "\342\202A\377"),
       "{\"type\":\"job_output\",\"jobId\":\"j\",\"stream\":\"stdout\","
       "\"data\":\"\xEF\xBF\xBD\xEF\xBF\xBD" "A\xEF\xBF\xBD\"}"},  // one U+FFFD per bad byte, not per sequence
      {jobResultFrame("j", 0, ""), R"({"type":"job_result","jobId":"j","exitCode":0})"},
      {jobResultFrame("j", -1, "agent has no job runner configured"),
       R"({"type":"job_result","jobId":"j","exitCode":-1,"error":"agent has no job runner configured"})"},
      {termOutputFrame("s", "stderr", "e"), R"({"type":"term_stderr","sessionId":"s","data":"e"})"},
      {fsResultFrame("x", {{"n\xE2\x82", 0, 0, false, "-rw-r--r--"}}, {}, "open /n\xE2\x82: no such file"),
       "{\"type\":\"fs_result\",\"opId\":\"x\",\"entries\":[{\"name\":\"n\xEF\xBF\xBD\xEF\xBF\xBD\",\"size\":0,"
       "\"modUnix\":0,\"dir\":false,\"mode\":\"-rw-r--r--\"}],\"error\":\"open /n\xEF\xBF\xBD\xEF\xBF\xBD: no such file\"}"},
      {termOutputFrame("s", "stdout", "o"), R"({"type":"term_stdout","sessionId":"s","data":"o"})"},
      {termOutputFrame("s", "", "o"), R"({"type":"term_stdout","sessionId":"s","data":"o"})"},
      {termExitFrame("s", 130), R"({"type":"term_exit","sessionId":"s","exitCode":130})"},
      {fsResultFrame("x", {}, {}, ""), R"({"type":"fs_result","opId":"x"})"},
      {fsResultFrame("x", {{"a b", -1, 1700000000, true, "drwxr-xr-x"}}, {"/"}, "partial"),
       R"({"type":"fs_result","opId":"x","entries":[{"name":"a b","size":-1,"modUnix":1700000000,"dir":true,)"
       R"("mode":"drwxr-xr-x"}],"roots":["/"],"error":"partial"})"},
      {fsEndFrame("x", ""), R"({"type":"fs_end","opId":"x"})"},
      {fsEndFrame("x", "read /a: permission denied"), R"({"type":"fs_end","opId":"x","error":"read /a: permission denied"})"},
      {fsChunkFrame("x", 0, ""), R"({"type":"fs_chunk","opId":"x","seq":0,"data":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FrameOutbound, SignalIsEmbeddedAsJson) {
  auto f = signalFrame("s", R"( {"type":"candidate","candidate":{"sdpMLineIndex":0}} )");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*f, R"({"type":"signal","sessionId":"s","signal":{"type":"candidate","candidate":{"sdpMLineIndex":0}}})");

  auto bad = signalFrame("s", R"({"type":)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "build signal frame: invalid JSON");
}

TEST(FrameOutbound, ChunkMatchesGeneralWriter) {
  // The hand-built chunk must escape opId exactly as the JSON writer does, invalid UTF-8 included.
  for (const std::string opId : {"plain", "q\"u\\o\nte\x01", "bad\xff"}) {
    for (std::int64_t seq : {std::int64_t{0}, std::int64_t{41}, INT64_MAX, INT64_MIN}) {
      base::Json want{{"type", "fs_chunk"}, {"opId", opId}, {"seq", seq}, {"data", "AAEC/+8="}};
      EXPECT_EQ(fsChunkFrame(opId, seq, "AAEC/+8="), base::dumpJson(want));
      EXPECT_EQ(fsChunkFrameOfBytes(opId, seq, std::string("\x00\x01\x02\xff\xef", 5)), base::dumpJson(want));
    }
  }
}

TEST(FrameOutbound, OutputMatchesGeneralWriter) {
  // Output frames are written by hand; every ASCII byte, and text the JSON writer has to repair, must
  // come out exactly as the writer would have it.
  std::string everyAscii;
  for (int c = 0; c < 0x80; ++c) everyAscii.push_back(static_cast<char>(c));
  for (const std::string& data : {std::string(), everyAscii, std::string(4096, '\0'), std::string("caf\xc3\xa9 \x01"),
                                 std::string("a\xff\"b\xc3")}) {
    for (const std::string id : {"j", "q\"u\\o\nte\x01", "bad\xff"}) {
      base::Json job{{"type", "job_output"}, {"jobId", id}, {"stream", id}, {"data", data}};
      EXPECT_EQ(jobOutputFrame(id, id, data), base::dumpJson(job));
      base::Json term{{"type", "term_stderr"}, {"sessionId", id}, {"data", data}};
      EXPECT_EQ(termOutputFrame(id, "stderr", data), base::dumpJson(term));
    }
  }
}

TEST(FrameOutbound, EveryByteAtEveryPlaceInAWordMatchesGeneralWriter) {
  // Output is judged eight bytes at a time, with a byte-wise tail: every byte value, at each place of
  // a word and of the tail, amid plain text and amid control bytes, must come out as the writer has it.
  for (char around : {'a', '\0'}) {
    for (int c = 0; c < 0x100; ++c) {
      for (size_t at = 0; at < 21; ++at) {
        std::string data(21, around);
        data[at] = static_cast<char>(c);
        base::Json want{{"type", "job_output"}, {"jobId", "j"}, {"stream", "stdout"}, {"data", data}};
        ASSERT_EQ(jobOutputFrame("j", "stdout", data), base::dumpJson(want)) << "byte " << c << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace kelto::transport
