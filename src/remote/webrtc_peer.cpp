#include "remote/webrtc_peer.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/quote.h"

namespace kelto::remote {
namespace {

using namespace std::chrono_literals;

// How long webrtcbin may take to answer an offer request before the session is given up.
constexpr auto kPromiseTimeout = 10s;
// Units held in appsrc before the connection takes them; beyond this a unit is dropped and the next
// picture made a keyframe, so a stalled path never queues seconds of stale video.
constexpr guint64 kMaxQueuedUnits = 8;

// The RTP format offered: H.264 constrained baseline, packetization mode 1, with the feedback a
// browser's receiver uses to ask for keyframes.
constexpr const char* kRtpCaps =
    "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,"
    "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";
constexpr const char* kH264Caps =
    "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,level=(string)3.1";

// GStreamer and the thread that serves the pipelines' buses, started once per process.
GMainContext* gstRuntime() {
  static GMainContext* context = [] {
    gst_init(nullptr, nullptr);
    GMainContext* ctx = g_main_context_new();
    std::thread([ctx] {
      g_main_context_push_thread_default(ctx);
      GMainLoop* loop = g_main_loop_new(ctx, FALSE);
      g_main_loop_run(loop);
    }).detach();
    return ctx;
  }();
  return context;
}

template <class T>
struct GstUnref {
  void operator()(T* p) const { gst_object_unref(p); }
};

std::string urlEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// "stun:host:port" or "turn:host:port?transport=udp" as webrtcbin's "scheme://[user:pass@]host:port".
std::optional<std::string> gstIceUrl(const std::string& url, const IceServer& server) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  if (rest.empty()) return std::nullopt;
  if (scheme == "stun" || scheme == "stuns") return "stun://" + rest;
  if (scheme == "turn" || scheme == "turns") {
    return scheme + "://" + urlEscape(server.username) + ":" + urlEscape(server.credential) + "@" + rest;
  }
  return std::nullopt;
}

}  // namespace

struct WebRtcPeer::Impl {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* appsrc = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  std::string label;  // the session id, for log lines
  GSource* busWatch = nullptr;

  std::mutex mu;  // guards callbacks, mids and closed
  PeerCallbacks callbacks;
  std::vector<std::string> mids;
  bool closed = false;

  std::atomic<bool> keyframeWanted{false};

  PeerCallbacks currentCallbacks() {
    std::lock_guard lock(mu);
    return callbacks;
  }
};

namespace {

using Impl = WebRtcPeer::Impl;

// Every callback holds its own reference to the peer's state, released when GStreamer drops the
// handler, so a late callback never touches freed memory.
std::shared_ptr<Impl>* holdImpl(const std::shared_ptr<Impl>& impl) { return new std::shared_ptr<Impl>(impl); }
void releaseImpl(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Impl>*>(data); }
Impl& implOf(gpointer data) { return **static_cast<std::shared_ptr<Impl>*>(data); }

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  if (candidate == nullptr || *candidate == '\0') return;
  auto cb = implOf(data).currentCallbacks();
  if (!cb.onCandidate) return;
  std::string text = candidate;
  if (text.rfind("candidate:", 0) != 0) text = "candidate:" + text;
  cb.onCandidate(mline, text);
}

void onMessageString(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  if (str == nullptr) return;
  auto cb = implOf(data).currentCallbacks();
  if (cb.onInput) cb.onInput(str);
}

void onMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  if (bytes == nullptr) return;
  gsize size = 0;
  auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  auto cb = implOf(data).currentCallbacks();
  if (cb.onInput) cb.onInput(std::string_view(p == nullptr ? "" : p, size));
}

// The input channel opening, or closing while the session lasts, is the viewer's control coming or going.
void onChannelState(GstWebRTCDataChannel* channel, GParamSpec*, gpointer data) {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel, "ready-state", &state, nullptr);
  const char* what = state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN     ? "open"
                     : state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED ? "closed"
                                                                     : nullptr;
  if (what == nullptr) return;
  Impl& s = implOf(data);
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
  }
  base::log::print("kelto-agent: remote session " + base::quote(s.label) + ": input channel " + what);
}

// A viewer that lost a picture asks for a keyframe; the request reaches appsrc as an upstream event.
GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
    const GstStructure* s = gst_event_get_structure(event);
    if (s != nullptr && gst_structure_has_name(s, "GstForceKeyUnit")) {
      static_cast<Impl*>(data)->keyframeWanted = true;
    }
  }
  return GST_PAD_PROBE_OK;
}

gboolean onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  auto* pipeline = static_cast<GstElement*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_LATENCY:
      gst_bin_recalculate_latency(GST_BIN(pipeline));
      break;
    case GST_MESSAGE_ERROR: {
      GError* err = nullptr;
      gst_message_parse_error(message, &err, nullptr);
      base::log::print("kelto-agent: remote session " + base::quote(GST_OBJECT_NAME(pipeline)) + ": " +
                       GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ": " +
                       (err != nullptr ? err->message : "unknown error"));
      g_clear_error(&err);
      break;
    }
    default:
      break;
  }
  return TRUE;
}

// Waits for a webrtcbin promise, at most kPromiseTimeout; the reply outlives a caller that gave up.
struct PromiseWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  GstStructure* reply = nullptr;
  ~PromiseWait() {
    if (reply != nullptr) gst_structure_free(reply);
  }
};

void onPromiseChanged(GstPromise* promise, gpointer data) {
  auto& wait = **static_cast<std::shared_ptr<PromiseWait>*>(data);
  std::lock_guard lock(wait.mu);
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
    if (const GstStructure* r = gst_promise_get_reply(promise)) wait.reply = gst_structure_copy(r);
  }
  wait.done = true;
  wait.cv.notify_all();
}

void releasePromiseWait(gpointer data) { delete static_cast<std::shared_ptr<PromiseWait>*>(data); }

void setProperty(GObject* object, const char* name, gboolean value) {
  if (object != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr) {
    g_object_set(object, name, value, nullptr);
  }
}

}  // namespace

WebRtcPeer::WebRtcPeer() : impl_(std::make_shared<Impl>()) {}

WebRtcPeer::~WebRtcPeer() { close(); }

base::Result<std::shared_ptr<WebRtcPeer>> WebRtcPeer::create(const std::string& label,
                                                            const std::vector<IceServer>& iceServers,
                                                            PeerCallbacks callbacks) {
  GMainContext* runtime = gstRuntime();
  std::shared_ptr<WebRtcPeer> peer(new WebRtcPeer());
  Impl& s = *peer->impl_;
  s.callbacks = std::move(callbacks);
  s.label = label;

  s.pipeline = gst_pipeline_new(label.c_str());
  s.webrtc = gst_element_factory_make("webrtcbin", nullptr);
  s.appsrc = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  if (s.pipeline == nullptr || s.webrtc == nullptr || s.appsrc == nullptr || pay == nullptr || filter == nullptr) {
    for (GstElement* e : {s.webrtc, s.appsrc, pay, filter}) {
      if (e != nullptr) gst_object_unref(e);
    }
    s.webrtc = s.appsrc = nullptr;
    return base::fail("create peer connection: a GStreamer element is missing (webrtcbin, appsrc, rtph264pay)");
  }
  gst_bin_add_many(GST_BIN(s.pipeline), s.webrtc, s.appsrc, pay, filter, nullptr);

  g_object_set(s.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  GObject* ice = nullptr;
  g_object_get(s.webrtc, "ice-agent", &ice, nullptr);
  if (ice != nullptr) {
    setProperty(ice, "ice-tcp", FALSE);
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
      g_object_get(ice, "agent", &agent, nullptr);
    }
    // Asking the router for a port mapping costs every session a fifth of a second and is no help.
    setProperty(agent, "upnp", FALSE);
    if (agent != nullptr) g_object_unref(agent);
    g_object_unref(ice);
  }
  bool haveStun = false;
  for (const IceServer& server : iceServers) {
    for (const std::string& url : server.urls) {
      auto gstUrl = gstIceUrl(url, server);
      if (!gstUrl) continue;
      if (gstUrl->rfind("stun://", 0) == 0) {
        // webrtcbin takes one STUN server.
        if (!haveStun) g_object_set(s.webrtc, "stun-server", gstUrl->c_str(), nullptr);
        haveStun = true;
      } else {
        gboolean added = FALSE;
        g_signal_emit_by_name(s.webrtc, "add-turn-server", gstUrl->c_str(), &added);
      }
    }
  }

  GstCaps* h264 = gst_caps_from_string(kH264Caps);
  // Units are stamped with the time they are pushed: a still screen yields fewer of them than thirty a
  // second, and stamps that claimed a thirtieth each would fall behind the clock until the viewer's
  // jitter buffer held seconds of video back.
  g_object_set(s.appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", h264, nullptr);
  gst_caps_unref(h264);
  g_object_set(pay, "config-interval", -1, "pt", 96, "mtu", 1200u, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  GstCaps* rtp = gst_caps_from_string(kRtpCaps);
  g_object_set(filter, "caps", rtp, nullptr);

  std::unique_ptr<GstPad, GstUnref<GstPad>> appsrcPad(gst_element_get_static_pad(s.appsrc, "src"));
  gst_pad_add_probe(appsrcPad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent, &s, nullptr);

  // The order that negotiates every time: READY, link the video, open the channel, PLAYING; the
  // offer is then asked for explicitly (the negotiation-needed signal can come before either exists).
  gst_element_set_state(s.pipeline, GST_STATE_READY);
  bool linked = gst_element_link_many(s.appsrc, pay, filter, nullptr);
  GstPad* sink = linked ? gst_element_request_pad_simple(s.webrtc, "sink_%u") : nullptr;
  std::unique_ptr<GstPad, GstUnref<GstPad>> filterPad(gst_element_get_static_pad(filter, "src"));
  if (sink == nullptr || gst_pad_link(filterPad.get(), sink) != GST_PAD_LINK_OK) {
    if (sink != nullptr) gst_object_unref(sink);
    gst_caps_unref(rtp);
    peer->close();
    return base::fail("add video track: cannot link the H.264 payloader to webrtcbin");
  }
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid") != nullptr) {
    g_object_set(sink, "msid", "kelto-screen", nullptr);
  }
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", rtp,
                 nullptr);
    gst_object_unref(transceiver);
  }
  gst_object_unref(sink);
  gst_caps_unref(rtp);

  g_signal_connect_data(s.webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), holdImpl(peer->impl_),
                        releaseImpl, GConnectFlags(0));
  g_signal_emit_by_name(s.webrtc, "create-data-channel", "input", nullptr, &s.channel);
  if (s.channel != nullptr) {
    g_signal_connect_data(s.channel, "on-message-string", G_CALLBACK(onMessageString), holdImpl(peer->impl_),
                          releaseImpl, GConnectFlags(0));
    g_signal_connect_data(s.channel, "on-message-data", G_CALLBACK(onMessageData), holdImpl(peer->impl_),
                          releaseImpl, GConnectFlags(0));
    g_signal_connect_data(s.channel, "notify::ready-state", G_CALLBACK(onChannelState), holdImpl(peer->impl_),
                          releaseImpl, GConnectFlags(0));
  }

  std::unique_ptr<GstBus, GstUnref<GstBus>> bus(gst_pipeline_get_bus(GST_PIPELINE(s.pipeline)));
  s.busWatch = gst_bus_create_watch(bus.get());
  g_source_set_callback(s.busWatch, G_SOURCE_FUNC(onBusMessage), gst_object_ref(s.pipeline),
                        gst_object_unref);
  g_source_attach(s.busWatch, runtime);

  if (gst_element_set_state(s.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    peer->close();
    return base::fail("create peer connection: the pipeline does not start");
  }
  return peer;
}

base::Result<std::string> WebRtcPeer::createOffer() {
  Impl& s = *impl_;
  if (s.webrtc == nullptr) return base::fail("create offer: the connection is closed");
  auto wait = std::make_shared<PromiseWait>();
  GstPromise* promise =
      gst_promise_new_with_change_func(onPromiseChanged, new std::shared_ptr<PromiseWait>(wait), releasePromiseWait);
  g_signal_emit_by_name(s.webrtc, "create-offer", nullptr, promise);
  GstWebRTCSessionDescription* offer = nullptr;
  {
    std::unique_lock lock(wait->mu);
    if (!wait->cv.wait_for(lock, kPromiseTimeout, [&] { return wait->done; })) {
      gst_promise_interrupt(promise);
      gst_promise_unref(promise);
      return base::fail("create offer: no answer from webrtcbin within 10s");
    }
    if (wait->reply != nullptr) gst_structure_get(wait->reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  }
  gst_promise_unref(promise);
  if (offer == nullptr) return base::fail("create offer: webrtcbin gave no offer");

  std::vector<std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i) {
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(offer->sdp, i), "mid");
    mids.emplace_back(mid != nullptr ? mid : "");
  }
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  std::string sdp = text != nullptr ? text : "";
  g_free(text);
  {
    std::lock_guard lock(s.mu);
    s.mids = std::move(mids);
  }
  g_signal_emit_by_name(s.webrtc, "set-local-description", offer, nullptr);
  gst_webrtc_session_description_free(offer);
  return sdp;
}

base::Result<void> WebRtcPeer::setAnswer(const std::string& sdp) {
  Impl& s = *impl_;
  if (s.webrtc == nullptr) return base::fail("set answer: the connection is closed");
  if (sdp.empty()) return base::fail("set answer: empty session description");
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                   message) != GST_SDP_OK ||
      gst_sdp_message_medias_len(message) == 0) {
    gst_sdp_message_free(message);
    return base::fail("set answer: the session description does not parse");
  }
  GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
  g_signal_emit_by_name(s.webrtc, "set-remote-description", answer, nullptr);
  gst_webrtc_session_description_free(answer);
  return {};
}

base::Result<void> WebRtcPeer::addCandidate(std::optional<unsigned> mline, const std::optional<std::string>& mid,
                                            const std::string& candidate) {
  Impl& s = *impl_;
  if (s.webrtc == nullptr) return base::fail("add candidate: the connection is closed");
  // An empty candidate marks the end of the viewer's candidates; webrtcbin needs no word of it.
  if (candidate.empty()) return {};
  unsigned index = 0;
  if (mline) {
    index = *mline;
  } else if (mid) {
    std::lock_guard lock(s.mu);
    auto it = std::find(s.mids.begin(), s.mids.end(), *mid);
    if (it == s.mids.end()) return base::fail("add candidate: no media section with mid " + *mid);
    index = static_cast<unsigned>(it - s.mids.begin());
  }
  g_signal_emit_by_name(s.webrtc, "add-ice-candidate", index, candidate.c_str());
  return {};
}

std::optional<std::string> WebRtcPeer::midOf(unsigned mline) const {
  std::lock_guard lock(impl_->mu);
  if (mline >= impl_->mids.size() || impl_->mids[mline].empty()) return std::nullopt;
  return impl_->mids[mline];
}

void WebRtcPeer::close() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
    s.callbacks = {};
  }
  // What the stack reports while it is taken down (a data channel that can no longer write) is no news.
  if (s.busWatch != nullptr) {
    g_source_destroy(s.busWatch);
    g_source_unref(s.busWatch);
    s.busWatch = nullptr;
  }
  if (s.channel != nullptr) {
    gst_webrtc_data_channel_close(s.channel);
    g_signal_handlers_disconnect_matched(s.channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(onMessageString), nullptr);
    g_signal_handlers_disconnect_matched(s.channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(onMessageData), nullptr);
    g_signal_handlers_disconnect_matched(s.channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(onChannelState), nullptr);
    g_object_unref(s.channel);
    s.channel = nullptr;
  }
  if (s.pipeline != nullptr) {
    gst_element_set_state(s.pipeline, GST_STATE_NULL);
    if (s.webrtc != nullptr) {
      g_signal_handlers_disconnect_matched(s.webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(onIceCandidate), nullptr);
    }
    gst_object_unref(s.pipeline);
    s.pipeline = nullptr;
  }
  s.webrtc = nullptr;
  s.appsrc = nullptr;
}

std::optional<base::Error> WebRtcPeer::writeSample(std::span<const std::uint8_t> unit,
                                                   std::chrono::nanoseconds duration) {
  Impl& s = *impl_;
  if (s.appsrc == nullptr) return base::Error("write sample: the connection is closed");
  guint64 queued = gst_app_src_get_current_level_buffers(GST_APP_SRC(s.appsrc));
  if (queued >= kMaxQueuedUnits) {
    // The connection is not taking video (not up yet, or stalled): what is queued will go first,
    // and the picture after the gap has to stand on its own.
    s.keyframeWanted = true;
    return std::nullopt;
  }
  GstBuffer* buffer = gst_buffer_new_memdup(unit.data(), unit.size());
  GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count());
  GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(s.appsrc), buffer);
  if (flow != GST_FLOW_OK && flow != GST_FLOW_FLUSHING) {
    return base::Error(std::string("write sample: ") + gst_flow_get_name(flow));
  }
  return std::nullopt;
}

bool WebRtcPeer::takeKeyframeRequest() { return impl_->keyframeWanted.exchange(false); }

}  // namespace kelto::remote
