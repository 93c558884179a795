/*
 * Runs one broadcast as a single coroutine: it gets a room, connects signaling, then takes one
 * item at a time from commands, signaling, outgoing messages, encoded video, encoded audio and a
 * one-second tick. Each handler finishes before the next item is taken, so the state needs no
 * locks. A viewer's arrival builds a peer and sends an offer; the answer is applied, and media and
 * control messages flow once the peer's certificate check has passed. A lost socket only raises a
 * flag, which the main loop answers by reconnecting to the same room. Handlers end the broadcast
 * by returning an End.
 */
#include "rtc/session_loop.hpp"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "audio/mixer.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/select.hpp"
#include "common/status_out.hpp"
#include "media/annexb.hpp"
#include "rtc/adaptive_bitrate.hpp"
#include "rtc/answer_check.hpp"
#include "rtc/session_inputs.hpp"
#include "rtc/control_messages.hpp"
#include "rtc/verification_code.hpp"
#include "rtc/viewer_link.hpp"
#include "signaling/room_request.hpp"
#include "signaling/signaling_socket.hpp"

namespace parlowind::rtc {

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using signaling::SignalingSocket;
using signaling::SignalRead;

namespace {

constexpr auto kTickPeriod = std::chrono::seconds(1);
constexpr auto kReconnectPause = std::chrono::seconds(2);
// The pause comes before every attempt, the first included. If each attempt takes 1 s to fail, a
// round lasts 3 s and about 20 of them fit into the window.
constexpr auto kReconnectWindow = std::chrono::seconds(60);
const char* const kReconnectFailed = "не удалось восстановить сигнальный канал";

// The label is for status and error texts people read; codec_name() below is the spelling used in
// telemetry, so the two are not interchangeable.
std::string codec_label(bool av1) { return av1 ? "AV1" : "H.264"; }
std::string codec_name(bool av1) { return av1 ? "AV1" : "H264"; }

json typed(const char* type) {
    json message = json::object();
    message["type"] = type;
    return message;
}

json offer_message(const std::string& sdp) {
    json message = json::object();
    message["sdp"] = sdp;
    message["type"] = "sdp_offer";
    return message;
}

// What the newest encoded frame said about itself, kept for the telemetry of each tick. All zero
// until the first frame arrives.
struct LastFrame {
    uint32_t fps = 0;
    uint32_t kbps = 0;
    float encode_ms = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// One broadcast's loop and its state; every member is touched by the loop's task only.
class SessionLoop {
public:
    // Handlers return an optional End: none means the loop goes on, a value means the broadcast is
    // over, with success after a Stop and an error otherwise.
    struct End {
        Result<void> result;
    };

    SessionLoop(const StartRequest& request, Receiver<SessionCommand>& commands, const media::EventSender& events,
                EncodedVideoReceiver& video, std::shared_ptr<EncoderControl> control,
                const std::shared_ptr<AudioMixShared>& gains, const SharedFlag& denoise, const SharedFlag& aec,
                const EncodedAudioSender& audio_sender, EncodedAudioReceiver& audio,
                std::optional<audio::MixerHandle>& mixer, media::PipelineHandle pipeline)
        : request_(request),
          commands_(commands),
          events_(events),
          video_(video),
          control_(std::move(control)),
          gains_(gains),
          denoise_(denoise),
          aec_(aec),
          audio_sender_(audio_sender),
          audio_(audio),
          mixer_(mixer),
          pipeline_(std::move(pipeline)) {
        // One channel serves every socket of the broadcast, so it is made here once and outlives
        // each of them; the select can go on watching the same receiver after a reconnection.
        auto [tx, rx] = make_channel<SignalRead>();
        reads_tx_ = std::move(tx);
        reads_rx_ = std::move(rx);
    }

    // Whatever the end, the capture stops.
    ~SessionLoop() {
        // Covers the ends that do not pass through stop(), such as an error, a spent reconnect
        // window or a coroutine destroyed while it waits.
        pipeline_.stop->store(true, std::memory_order_relaxed);
        if (socket_) socket_->abort();
    }

    // The first room request and the first connection are not retried: if either fails, the
    // broadcast ends with that error. Only a socket lost after that, inside the loop below, leads
    // to reconnect().
    asio::awaitable<Result<void>> run() {
        room_pin_ = request_.pin;
        auto room = co_await signaling::request_room(request_.server, room_pin_);
        if (!room) co_return Error{room.error()};
        room_id_ = room->room_id;
        host_token_ = room->host_token;
        link_ = viewer_link(request_.server, room_id_);
        event(SessionEvent::RoomUrl{link_});
        event(SessionEvent::Live{true});

        auto socket = co_await signaling::connect_signaling(request_.server, room_id_, host_token_);
        if (!socket) co_return Error{socket.error()};
        adopt_socket(std::move(socket.value()));
        event(SessionEvent::Status{"Ожидание зрителя"});

        // Each peer gets the sending end through build(), and what it sends is written to the
        // socket by this loop. That way all signaling writes come from one task, and none goes out
        // in the middle of a handler.
        auto [out_tx, out_rx] = make_channel<json>();
        signal_out_tx_ = std::move(out_tx);
        signal_out_rx_ = std::move(out_rx);
        start_ = Clock::now();
        drop_after_ = drop_ws_after(std::getenv("PARLOWIND_DROP_WS_AFTER"));
        // Zero switches the drop test off, the same as no variable.
        if (drop_after_ == 0u) drop_after_.reset();

        // The five receivers wake the select when something arrives. The tick has no channel and
        // comes from the deadline passed to next() instead.
        FairSelect select(co_await asio::this_coro::executor);
        select.watch(commands_);
        select.watch(reads_rx_);
        select.watch(signal_out_rx_);
        select.watch(video_);
        select.watch(audio_);
        TickSchedule ticks(Clock::now(), kTickPeriod);

        for (;;) {
            Item item;
            // 6 is the number of branches poll() knows, 0 to 5. A new source needs a case there, a
            // larger number here and, if it is a channel, a watch() above.
            co_await select.next(6, [&](std::size_t branch) { return poll(branch, ticks, item); }, ticks.next());
            auto end = co_await handle(std::move(item));
            if (end) co_return std::move(end->result);
            while (socket_lost_) {
                // Cleared before the attempt, so that only a loss noticed from here on starts
                // another round. The flag is looked at after every handled item, since any handler
                // that writes may have set it.
                socket_lost_ = false;
                auto lost = co_await reconnect(select);
                if (lost) co_return std::move(lost->result);
            }
        }
    }

private:
    struct CommandsClosed {};
    struct Tick {};
    using Item = std::variant<std::monostate, SessionCommand, CommandsClosed, SignalRead, json, media::EncodedVideoFrame,
                              audio::EncodedAudioPacket, Tick>;

    // All events leave through here, which is how code_shown_ stays true to what the interface
    // last heard: a non-empty code sets it, an empty one clears it. Sending on events_ directly
    // would let clear_code() miss a code that is still shown.
    void event(SessionEvent e) {
        if (auto* sas = e.get<SessionEvent::Sas>()) code_shown_ = !sas->code.empty();
        (void)events_.send(std::move(e));
    }

    // A replaced connection's code is no longer the viewer's.
    void clear_code() {
        if (code_shown_) event(SessionEvent::Sas{""});
    }

    // Every socket's reader sends into the one channel; what an old socket still says
    // carries its old generation and is dropped.
    void adopt_socket(SignalingSocket socket) {
        // The old socket is aborted before it is replaced. From then on poll() compares with the
        // new generation, so a late End from the old reader cannot start a second reconnection.
        if (socket_) socket_->abort();
        socket_.emplace(std::move(socket));
        socket_->start_reader(reads_tx_);
    }

    // Tries one source without waiting and puts what it finds into `item`; false means that source
    // has nothing now. The branch numbers must match the count given to select.next() in run().
    bool poll(std::size_t branch, TickSchedule& ticks, Item& item) {
        switch (branch) {
            case 0: {
                // Commands set aside during a reconnection are older than anything still in the
                // channel, so they go first and the order of sending is kept. take_stop() has
                // already looked through them, so no Stop is among them.
                if (!deferred_.empty()) {
                    item = std::move(deferred_.front());
                    deferred_.pop_front();
                    return true;
                }
                auto r = commands_.try_recv();
                if (r.status == RecvStatus::Timeout) return false;
                // When the sender of commands is gone nobody can stop the broadcast any more, so
                // the closed channel becomes an item of its own and is handled like a Stop.
                if (r.status == RecvStatus::Closed) {
                    item = CommandsClosed{};
                } else {
                    item = std::move(*r.value);
                }
                return true;
            }
            case 1:
                for (;;) {
                    auto r = reads_rx_.try_recv();
                    if (r.status != RecvStatus::Ok) return false;
                    // The dereference relies on socket_ having a value: run() adopts one before
                    // the loop starts, and later code aborts, closes or replaces it but does not
                    // empty it.
                    if (r.value->generation != socket_->generation()) continue;  // an old socket's word
                    item = std::move(*r.value);
                    return true;
                }
            case 2: return take(signal_out_rx_, item);
            case 3: return take(video_, item);
            case 4: return take(audio_, item);
            case 5:
                if (!ticks.take(Clock::now())) return false;
                item = Tick{};
                return true;
        }
        return false;
    }

    template <class T>
    static bool take(Receiver<T>& rx, Item& item) {
        auto r = rx.try_recv();
        if (r.status != RecvStatus::Ok) return false;  // a closed channel sits this round out
        item = std::move(*r.value);
        return true;
    }

    // Sends each kind of item to its handler. Only commands and signaling can end the broadcast
    // from here; media, outgoing messages and ticks always return none, and so does an item left
    // at its empty first alternative.
    asio::awaitable<std::optional<End>> handle(Item item) {
        if (auto* c = std::get_if<SessionCommand>(&item)) co_return co_await on_command(std::move(*c));
        if (std::holds_alternative<CommandsClosed>(item)) co_return co_await stop();
        if (auto* r = std::get_if<SignalRead>(&item)) co_return co_await on_signal(std::move(*r));
        if (auto* j = std::get_if<json>(&item)) {
            co_await write(*j);
            co_return std::nullopt;
        }
        if (auto* f = std::get_if<media::EncodedVideoFrame>(&item)) {
            co_await on_video(*f);
            co_return std::nullopt;
        }
        if (auto* a = std::get_if<audio::EncodedAudioPacket>(&item)) {
            co_await on_audio(*a);
            co_return std::nullopt;
        }
        if (std::holds_alternative<Tick>(item)) co_await on_tick();
        co_return std::nullopt;
    }

    // A failed write means the socket is gone: drop it, and the loss is handled as if its
    // reader had seen the end (a broadcast does not end for one lost message).
    asio::awaitable<bool> write(json message) {
        // Callers may ignore the result: on failure the flag set below makes run() reconnect once
        // the current handler has returned, and the handler simply goes on.
        if (!socket_) co_return false;
        auto sent = co_await signaling::send_signal(*socket_, std::move(message));
        if (sent) co_return true;
        spdlog::debug("signaling write failed: {}", sent.error());
        socket_->abort();
        socket_lost_ = true;
        co_return false;
    }

    // ---- Signaling input ---------------------------------------------------------------

    asio::awaitable<std::optional<End>> on_signal(SignalRead read) {
        // The end of the socket is only noted here. Reconnecting takes many steps and needs the
        // select, so run() does it after this handler returns.
        if (read.kind == SignalRead::Kind::End || read.kind == SignalRead::Kind::Error) {
            socket_lost_ = true;
            co_return std::nullopt;
        }
        if (read.kind != SignalRead::Kind::Text) co_return std::nullopt;
        json message = parse_json_message(read.data);
        // Text that is not a JSON object with a string "type" is skipped silently, as are types
        // not listed below, so an odd message does not end the broadcast.
        if (message.is_discarded() || !message.is_object()) co_return std::nullopt;
        auto type = message.find("type");
        if (type == message.end() || !type->is_string()) co_return std::nullopt;
        // A reference into `message`, which stays alive in this coroutine's frame through every
        // co_await below.
        const auto& kind = type->get_ref<const std::string&>();
        if (kind == "viewer_ready") co_return co_await on_viewer_ready();
        if (kind == "sdp_answer") {
            co_await on_answer(message);
        } else if (kind == "ice_candidate") {
            co_await on_remote_candidate(message);
        } else if (kind == "viewer_left") {
            co_await close_current_peer();
            event(SessionEvent::Viewer{false});
            event(SessionEvent::Sas{""});
            event(SessionEvent::Status{"Зритель отключился"});
        } else if (kind == "room_locked") {
            event(SessionEvent::RoomLocked{});
        } else if (kind == "pin_updated") {
            event(SessionEvent::PinUpdated{});
        }
        co_return std::nullopt;
    }

    // Starts over for each arrival: the former peer is closed and its code withdrawn before
    // anything new is built. A failed build ends the broadcast here, unlike in replace_peer(),
    // which hands the error to its caller.
    asio::awaitable<std::optional<End>> on_viewer_ready() {
        co_await close_current_peer();
        clear_code();
        answers_.new_viewer();
        bool av1 = control_->av1.load(std::memory_order_relaxed);
        auto built = co_await build(av1);
        if (!built) co_return End{Error{built.error()}};
        // A failed write marks the socket lost; the reconnection then closes this peer.
        co_await write(typed("restart_peer"));
        // The offer goes out before the peer is adopted. No answer can slip in between, because
        // the loop reads no signaling until this handler returns; the same holds for messages the
        // new peer has queued, which therefore follow its offer.
        if (auto sdp = built->peer->local_description()) co_await write(offer_message(*sdp));
        adopt_peer(std::move(built.value()));
        event(SessionEvent::Viewer{true});
        event(SessionEvent::Status{"Зритель подключается…"});
        if (paused_) send_control(ControlMessage::Pause{true});
        co_return std::nullopt;
    }

    // Fetches the ICE servers anew for every peer. The peer is made for one codec, given by `av1`,
    // which is why a codec change needs a new one.
    asio::awaitable<Result<ViewerPeer>> build(bool av1) {
        auto ice = co_await fetch_ice_servers(request_.server);
        co_return co_await build_peer(std::move(ice), signal_out_tx_, events_, pipeline_.keyframe_request,
                                      request_.capture.fps, av1);
    }

    void adopt_peer(ViewerPeer peer) {
        // Everything learned about the previous connection is forgotten with it. A leftover
        // key-request total of 7, for example, would hide the first 7 requests of the new
        // connection, whose counters start again.
        peer_.emplace(std::move(peer));
        peer_verified_ = false;
        adaptive_.reset();
        key_requests_seen_.reset();
    }

    asio::awaitable<void> on_answer(const json& message) {
        if (!peer_) co_return;
        std::string sdp;
        auto text = message.find("sdp");
        // A missing or non-text "sdp" stays an empty string and goes through parse_answer() like
        // any other text.
        if (text != message.end() && text->is_string()) sdp = text->get<std::string>();
        auto answer = parse_answer(std::move(sdp));
        if (!answer) {
            // Anyone who knows the link can send an answer: a bad one costs that viewer its
            // connection, never the broadcast.
            co_await close_refused_peer(fmt::format("SDP answer: {}", answer.error()));
            co_return;
        }
        // The gate sees the current offer, the description already applied, if there is one, and
        // the new answer, and picks one of four outcomes. Only Apply goes on past the switch.
        auto decision = answers_.decide(peer_->peer->local_description().value_or(""),
                                        peer_->peer->remote_description(), answer->sdp);
        switch (decision.action) {
            case AnswerAction::Apply: break;
            case AnswerAction::Drop:
                log_target("parlowind_host::rtc")->debug("answer dropped: {}", decision.reason);
                co_return;
            case AnswerAction::Refuse:
                co_await close_refused_peer(fmt::format("SDP answer: {}", decision.reason));
                co_return;
            case AnswerAction::Rebuild:
                log_target("parlowind_host::rtc")->debug("a fresh offer: {}", decision.reason);
                // Recorded before the replacement, while the answer that caused it is at hand.
                // replace_peer() does not call new_viewer(), so the gate keeps its memory across
                // the fresh offer.
                answers_.note_rebuilt(answer->sdp);
                // The codec is passed by value, which matters because replace_peer() empties peer_
                // before it builds the next one.
                if (auto replaced = co_await replace_peer(peer_->av1); !replaced) {
                    co_await close_refused_peer(fmt::format("SDP answer: {}", replaced.error()));
                } else {
                    event(SessionEvent::Status{"Зритель подключается…"});
                }
                co_return;
        }
        // Copied because the answer is moved into set_remote_description(), while the gate is told
        // of it only after that call has succeeded.
        std::string applied_text = answer->sdp;
        auto applied = co_await peer_->peer->set_remote_description(std::move(answer.value()));
        if (!applied) {
            event(SessionEvent::Error{fmt::format("SDP answer: {}", applied.error())});
            co_return;
        }
        answers_.note_applied(applied_text);
        // The negotiated payload types are read after the answer has been applied. Until its flag
        // is true, on_video() or on_audio() writes nothing for that track.
        read_ready(peer_->video_sender, peer_->video_ready, peer_->video_payload_type);
        read_ready(peer_->audio_sender, peer_->audio_ready, peer_->audio_payload_type);
        // The code follows once the viewer's certificate has been checked (follow_verification).
    }

    // The code and the media wait until the viewer's certificate is known to be the one its
    // answer names; a viewer whose certificate is another loses the connection.
    asio::awaitable<void> follow_verification() {
        // Called with every video frame, audio packet and tick, so a finished check is noticed
        // within about a second even when no media flows. Once peer_verified_ is set the call
        // returns here, and the code is announced once per connection.
        if (!peer_ || peer_verified_) co_return;
        auto verification = peer_->peer->verification();
        if (verification.state == PeerVerification::State::Pending) co_return;
        if (verification.state == PeerVerification::State::Refused) {
            co_await close_refused_peer(fmt::format("Сертификат зрителя не подтверждён: {}", verification.reason),
                                        "Зритель не прошёл проверку: соединение закрыто");
            co_return;
        }
        peer_verified_ = true;
        // The code is computed from both descriptions, the host's offer and the viewer's answer.
        // If session_sas() gives none, no code is shown, but the peer still counts as verified.
        auto local = peer_->peer->local_description().value_or("");
        auto remote = peer_->peer->remote_description().value_or("");
        if (auto code = session_sas(local, remote)) event(SessionEvent::Sas{*code});
    }

    // Gives up the viewer and keeps the broadcast: the error and the optional status are reported
    // first, then the peer is closed and the interface is told that viewer and code are gone. With
    // no peer left, as after a failed replacement, the closing step does nothing.
    asio::awaitable<void> close_refused_peer(std::string error, std::optional<std::string> status = std::nullopt) {
        event(SessionEvent::Error{std::move(error)});
        if (status) event(SessionEvent::Status{std::move(*status)});
        co_await close_current_peer();
        event(SessionEvent::Viewer{false});
        event(SessionEvent::Sas{""});
    }

    static void read_ready(const std::shared_ptr<RtpSender>& sender, bool& ready, uint8_t& payload_type) {
        // Starts from false, so a missing sender or an empty codec list leaves the track silent.
        // Otherwise the first codec in the list decides the payload type.
        ready = false;
        if (!sender) return;
        auto parameters = sender->parameters();
        if (!parameters || parameters->codecs.empty()) return;
        ready = true;
        payload_type = parameters->codecs.front().payload_type;
    }

    asio::awaitable<void> on_remote_candidate(const json& message) {
        if (!peer_) co_return;
        auto candidate = candidate_from_message(message);
        auto added = co_await peer_->peer->add_ice_candidate(std::move(candidate));
        if (!added) log_target("parlowind_host::rtc")->debug("ice candidate rejected: {}", added.error());
    }

    asio::awaitable<void> close_current_peer() {
        if (!peer_) co_return;
        auto peer = std::move(*peer_);
        // peer_ is emptied before the awaited close, so while the close is under way every check
        // of peer_ already sees no viewer.
        peer_.reset();
        if (peer.peer) co_await peer.peer->close();
    }

    // Nothing goes to a viewer whose certificate has not been checked.
    void send_control(ControlMessage message) {
        if (peer_ && peer_verified_ && peer_->control) (void)peer_->control->send_text(encode_control(message));
    }

    // ---- Loss and reconnection ---------------------------------------------------------

    // Retries every 2 s for 60 s, to the same room. Commands are taken meanwhile: Stop ends
    // the broadcast at once, the others wait their turn until the socket is back.
    asio::awaitable<std::optional<End>> reconnect(FairSelect& select) {
        event(SessionEvent::Status{"Сигналинг потерян, переподключение…"});
        status_line("SIGNALING_LOST");
        if (socket_) socket_->abort();
        auto deadline = Clock::now() + kReconnectWindow;
        auto executor = co_await asio::this_coro::executor;
        while (Clock::now() < deadline) {
            // The deadline is checked before the pause, not after it: a round begun at 59 s still
            // makes its attempt at about 61 s. No frames, packets or ticks are taken in the
            // meantime, so media stands still until the loop resumes.
            if (auto end = co_await pause_taking_commands(select, Clock::now() + kReconnectPause)) co_return end;
            // The attempt runs apart, so that a Stop need not wait for it; a result that comes
            // after the loop has gone is dropped with its socket.
            auto [tx, rx] = make_channel<Result<SignalingSocket>>();
            asio::co_spawn(
                executor,
                [server = request_.server, room = room_id_, token = host_token_,
                 tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                    (void)tx.send(co_await signaling::connect_signaling(server, room, token));
                },
                asio::detached);
            // Ties the result to the select that already watches the commands, so either can wake
            // the wait below. Both ways out of the inner loop must undo this, because `rx` lives
            // for one round while the select lives on.
            rx.watch(select.signal());  // for this attempt only
            std::optional<Result<SignalingSocket>> attempt;
            for (;;) {
                // Both queues are looked at before each wait, so a Stop or a result that came
                // before the watch was set is still seen.
                if (take_stop()) {
                    rx.unwatch(select.signal());
                    co_return co_await finish_stop_without_socket();
                }
                auto r = rx.try_recv();
                if (r.status == RecvStatus::Ok) {
                    attempt = std::move(r.value);
                    break;
                }
                // The channel closes without a result when the spawned attempt ends without
                // sending one; this counts as a failed attempt and the next round follows.
                if (r.status == RecvStatus::Closed) break;
                co_await select.wait(std::nullopt);
            }
            rx.unwatch(select.signal());
            if (attempt && attempt->ok()) {
                adopt_socket(std::move(attempt->value()));
                // The old peer is kept until signaling is back, then closed. A new one is built
                // when the room reports viewer_ready on the new socket.
                co_await close_current_peer();
                event(SessionEvent::Sas{""});
                event(SessionEvent::Viewer{false});
                event(SessionEvent::Status{"Сигналинг восстановлен"});
                status_line("SIGNALING_RECONNECTED");
                co_return std::nullopt;
            }
            log_target("parlowind_host::rtc")
                ->warn("signaling reconnect failed: {}", attempt ? attempt->error() : std::string("no result"));
        }
        // The window is over: the viewer's connection is closed as well, and the broadcast ends
        // with an error.
        co_await close_current_peer();
        co_return End{Error{kReconnectFailed}};
    }

    // Moves queued commands aside; true when one of them (or the channel's end) means Stop.
    bool take_stop() {
        // Empties the queue in one go. With SetPin, Chat and Stop waiting, the first two are set
        // aside and the answer is true, so a Stop overtakes the commands before it. Those set
        // aside are handled only if the broadcast goes on.
        for (;;) {
            auto r = commands_.try_recv();
            if (r.status == RecvStatus::Closed) return true;
            if (r.status == RecvStatus::Timeout) return false;
            if (std::holds_alternative<SessionCommand::Stop>(r.value->value)) return true;
            deferred_.push_back(std::move(*r.value));
        }
    }

    asio::awaitable<std::optional<End>> pause_taking_commands(FairSelect& select, Clock::time_point until) {
        for (;;) {
            // Checked before the time, and again after each wake-up. Other sources wake the wait
            // too, which is why the clock decides when the pause is over.
            if (take_stop()) co_return co_await finish_stop_without_socket();
            if (Clock::now() >= until) co_return std::nullopt;
            co_await select.wait(until);
        }
    }

    asio::awaitable<std::optional<End>> finish_stop_without_socket() {
        // No "close_room" is sent, as there is no socket to carry it. The capture is stopped by
        // the destructor.
        co_await close_current_peer();
        co_return End{ok_result()};
    }

    // ---- Commands ----------------------------------------------------------------------

    asio::awaitable<std::optional<End>> stop() {
        (void)co_await write(typed("close_room"));
        co_await close_current_peer();
        // Set before the awaited socket close, so that the capture need not wait for it.
        pipeline_.stop->store(true, std::memory_order_relaxed);
        // A polite close makes sense only on a working socket; if the "close_room" write above
        // failed, the socket has been aborted and the flag is set.
        if (socket_ && !socket_lost_) (void)co_await socket_->close();
        co_return End{ok_result()};
    }

    asio::awaitable<std::optional<End>> on_command(SessionCommand command) {
        auto& v = command.value;
        // The loop is already running, so another Start has no effect.
        if (std::holds_alternative<SessionCommand::Start>(v)) co_return std::nullopt;
        if (std::holds_alternative<SessionCommand::Stop>(v)) co_return co_await stop();
        if (std::holds_alternative<SessionCommand::ResetViewer>(v)) co_return co_await reset_viewer();
        if (auto* c = std::get_if<SessionCommand::SetPin>(&v)) {
            // Kept as well as sent, because reset_viewer() asks for its new room with the same
            // PIN. No PIN is sent as JSON null.
            room_pin_ = c->pin;
            json message = json::object();
            message["pin"] = room_pin_ ? json(*room_pin_) : json(nullptr);
            message["type"] = "set_pin";
            (void)co_await write(std::move(message));
        } else if (auto* c = std::get_if<SessionCommand::Chat>(&v)) {
            send_control(ControlMessage::Chat{c->text, now_unix_ms()});
        } else if (auto* c = std::get_if<SessionCommand::SetBitrate>(&v)) {
            control_->set_bitrate(c->kbps);
        } else if (auto* c = std::get_if<SessionCommand::SetVideo>(&v)) {
            control_->set_video(c->fps, c->max_width);
        } else if (auto* c = std::get_if<SessionCommand::SetCodec>(&v)) {
            co_await set_codec(c->av1);
        } else if (auto* c = std::get_if<SessionCommand::SetAudioDevices>(&v)) {
            set_audio_devices(std::move(c->ids));
        } else if (auto* c = std::get_if<SessionCommand::SetAudioGains>(&v)) {
            gains_->replace(std::move(c->gains));
        } else if (auto* c = std::get_if<SessionCommand::SetPaused>(&v)) {
            // Taken before paused_ changes, so only a real step from paused to running asks for a
            // key frame; a repeated "not paused" does not.
            bool resumed = paused_ && !c->paused;
            paused_ = c->paused;
            send_control(ControlMessage::Pause{paused_});
            // Frames dropped during the pause leave the viewer's decoder without a reference.
            if (resumed) pipeline_.keyframe_request->store(true, std::memory_order_relaxed);
            event(SessionEvent::Paused{paused_});
            event(SessionEvent::Status{paused_ ? "Эфир на паузе — ссылка сохраняется" : "Эфир продолжен"});
        } else if (auto* c = std::get_if<SessionCommand::SetAdaptive>(&v)) {
            control_->set_adaptive(c->on);
            event(SessionEvent::Bitrate{control_->current_kbps.load(std::memory_order_relaxed)});
            event(SessionEvent::Status{c->on ? "Адаптивный битрейт включён" : "Фиксированный битрейт"});
        } else if (auto* c = std::get_if<SessionCommand::SetDenoise>(&v)) {
            denoise_->store(c->on, std::memory_order_relaxed);
            event(SessionEvent::Status{c->on ? "Шумоподавление включено" : "Шумоподавление выключено"});
        } else if (auto* c = std::get_if<SessionCommand::SetAec>(&v)) {
            aec_->store(c->on, std::memory_order_relaxed);
            event(SessionEvent::Status{c->on ? "Эхоподавление включено (нужны системный звук и микрофон)"
                                             : "Эхоподавление выключено"});
        }
        co_return std::nullopt;
    }

    // Puts the viewer out and moves the broadcast to a new room, so the link changes. Unlike most
    // handlers it sends without write(): a failed kick, room request or connection ends the
    // broadcast with that error instead of leading to a reconnection.
    asio::awaitable<std::optional<End>> reset_viewer() {
        co_await close_current_peer();
        event(SessionEvent::Sas{""});
        event(SessionEvent::Viewer{false});
        auto kicked = co_await signaling::send_signal(*socket_, typed("kick_viewer"));
        if (!kicked) co_return End{Error{kicked.error()}};
        (void)co_await signaling::send_signal(*socket_, typed("close_room"));
        (void)co_await socket_->close();
        auto room = co_await signaling::request_room(request_.server, room_pin_);
        if (!room) co_return End{Error{room.error()}};
        // The id and the token belong together and both must be replaced, since reconnect() uses
        // them to return to the current room.
        room_id_ = room->room_id;
        host_token_ = room->host_token;
        link_ = viewer_link(request_.server, room_id_);
        event(SessionEvent::RoomUrl{link_});
        auto socket = co_await signaling::connect_signaling(request_.server, room_id_, host_token_);
        if (!socket) co_return End{Error{socket.error()}};
        // The closed socket's last words may still be in the channel; the new generation makes
        // poll() drop them.
        adopt_socket(std::move(socket.value()));
        event(SessionEvent::Status{"Зритель отключён, ссылка обновлена"});
        co_return std::nullopt;
    }

    asio::awaitable<void> set_codec(bool av1) {
        // Stored even without a viewer: on_viewer_ready() reads it for the next peer. It is also
        // set before the rebuild, so that on_video() can tell late frames of the old codec from a
        // real change.
        control_->av1.store(av1, std::memory_order_relaxed);
        if (!peer_) co_return;
        co_await rebuild_peer(av1);
    }

    // Replaces the viewer's connection with one for `av1`; a failed build leaves the
    // broadcast without a peer until the next viewer arrives.
    asio::awaitable<void> rebuild_peer(bool av1) {
        auto replaced = co_await replace_peer(av1);
        if (!replaced) {
            event(SessionEvent::Error{fmt::format("Не удалось включить {}: {}", codec_label(av1), replaced.error())});
            co_return;
        }
        event(SessionEvent::Viewer{true});
        event(SessionEvent::Status{fmt::format("Кодек: {}", codec_label(av1))});
    }

    // A new connection for the same viewer: "restart_peer" and a fresh offer. A failed build
    // leaves no peer.
    asio::awaitable<Result<void>> replace_peer(bool av1) {
        // The order matters: the old peer is closed and its code withdrawn, the viewer is told to
        // start over, and only then comes the new offer. On success the new peer starts
        // unverified, so media and control messages wait for its own check.
        co_await close_current_peer();
        clear_code();
        co_await write(typed("restart_peer"));
        auto built = co_await build(av1);
        if (!built) co_return make_error(built.error());
        if (auto sdp = built->peer->local_description()) co_await write(offer_message(*sdp));
        adopt_peer(std::move(built.value()));
        co_return ok_result();
    }

    void set_audio_devices(std::vector<std::string> ids) {
        if (mixer_) {
            // The running mixer is asked to stop before another one is started on the same
            // audio_sender_. An empty list leaves no mixer at all, which is how sound is turned
            // off.
            mixer_->request_stop();
            mixer_.reset();
        }
        if (ids.empty()) {
            event(SessionEvent::Status{"Звук отключён"});
            return;
        }
        mixer_ = audio::start_audio_mixer(std::move(ids), gains_, denoise_, aec_, audio_sender_);
        event(SessionEvent::Status{"Звук: устройства применены"});
    }

    // ---- Media and tick ----------------------------------------------------------------

    asio::awaitable<void> on_video(const media::EncodedVideoFrame& frame) {
        // Saved ahead of every early return, so telemetry follows the encoder even while paused or
        // without a viewer.
        last_ = LastFrame{frame.fps, frame.kbps, frame.encode_ms, frame.width, frame.height};
        co_await follow_verification();
        if (peer_ && frame.av1 != peer_->av1 && frame.av1 == control_->av1.load(std::memory_order_relaxed)) {
            // The encoder has settled on the other codec: a connection offered while it was
            // still trying AV1 (and then fell back to H.264) would never show a picture.
            // Frames of the old codec still on their way during a switch do not count, as the
            // control already names the new one.
            co_await rebuild_peer(frame.av1);
            co_return;
        }
        if (paused_ || !peer_ || !peer_->video_ready || !peer_verified_ || frame.av1 != peer_->av1) co_return;
        // Must come before last_frame_at is updated on the next line, or each gap would be zero
        // and every duration 1 ms. The time is kept per peer, so a new peer's first frame lasts 1
        // / fps.
        auto duration = sample_duration(peer_->last_frame_at, frame.captured_at, peer_->fps);
        peer_->last_frame_at = frame.captured_at;
        auto& track = *peer_->video_track;
        if (peer_->av1) {
            (void)track.write_sample(frame.data, frame.captured_at, duration);
            co_return;
        }
        auto nals = media::split_annexb_nals(frame.data);
        for (std::size_t i = 0; i < nals.size(); ++i) {
            // The NAL units of one picture share its capture time, and only the last carries the
            // duration. With 3 units at 60 fps the durations are 0, 0 and about 16.7 ms; giving
            // each the full value would advance the media clock by three frames.
            auto d = i + 1 == nals.size() ? duration : std::chrono::nanoseconds(0);
            (void)track.write_sample(nals[i], frame.captured_at, d);
        }
    }

    asio::awaitable<void> on_audio(const audio::EncodedAudioPacket& packet) {
        co_await follow_verification();
        // Each packet counts as 20 ms of sound, and its time is the moment of writing. The levels
        // below are reported regardless of pause or viewer, so the meters keep moving.
        if (!paused_ && peer_ && peer_->audio_ready && peer_verified_) {
            (void)peer_->audio_track->write_sample(packet.data, Clock::now(), std::chrono::milliseconds(20));
        }
        if (packet.level > 0) event(SessionEvent::AudioLevel{packet.level});
        if (!packet.device_levels.empty()) event(SessionEvent::DeviceLevels{packet.device_levels});
    }

    asio::awaitable<void> on_tick() {
        co_await follow_verification();
        if (drop_after_ && !drop_done_) {
            // Cut down to whole seconds. With a value of 10, a tick at 9.9 s counts as 9 and the
            // next one, at about 10.9 s, closes the socket. drop_done_ stays set, so a reconnected
            // socket is left alone.
            auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count();
            if (static_cast<uint64_t>(elapsed) >= *drop_after_) {
                drop_done_ = true;
                status_line("WS_DROP_TEST");
                if (socket_) (void)co_await socket_->close();
            }
        }
        // Repeated each second, because a viewer verified after the pause began has not heard of
        // it: send_control() drops messages until then.
        if (paused_) send_control(ControlMessage::Pause{true});
        bool av1 = control_->av1.load(std::memory_order_relaxed);
        // The codec name is the one currently asked for, while the other values come from the last
        // frame, so the two can differ for a moment during a switch.
        event(SessionEvent::Telemetry{codec_name(av1), last_.fps, last_.kbps, last_.encode_ms, last_.width,
                                      last_.height});
        send_control(ControlMessage::Telemetry{last_.kbps, codec_name(av1), last_.encode_ms, last_.fps, last_.height,
                                               last_.width});
        if (peer_) co_await follow_statistics();
    }

    asio::awaitable<void> follow_statistics() {
        auto connection = peer_->peer;
        auto report = co_await connection->get_stats();
        // The report is used only if the connection it was asked for is still the current one;
        // figures of a replaced peer would spoil the new peer's baseline.
        if (!peer_ || peer_->peer != connection) co_return;
        // The viewer's picture-loss and full-intra requests: the encoder answers with a key frame.
        uint64_t requests = 0;
        for (const auto& o : report.outbound) requests += uint64_t{o.pli_count} + o.fir_count;
        // The counters are running totals, so only growth counts. Reports of 3, 3 and 5 set the
        // baseline, do nothing, and then ask for one key frame.
        if (key_requests_seen_ && requests > *key_requests_seen_) {
            pipeline_.keyframe_request->store(true, std::memory_order_relaxed);
        }
        key_requests_seen_ = requests;
        // Key-frame requests are dealt with above this point, so they work with a fixed bitrate
        // too.
        if (!control_->adaptive.load(std::memory_order_relaxed)) co_return;
        std::vector<RemoteInbound> entries;
        for (const auto& r : report.remote_inbound) entries.push_back({r.fraction_lost, r.round_trip_time});
        // An event is sent only when the statistics led to a stored bitrate, not on every tick.
        if (auto stored = adaptive_.on_statistics(entries, *control_)) event(SessionEvent::Bitrate{*stored});
    }

    // The reference members are not copies: what they refer to belongs to the caller of
    // run_session() and must outlive the loop.
    const StartRequest& request_;
    Receiver<SessionCommand>& commands_;
    media::EventSender events_;
    EncodedVideoReceiver& video_;
    std::shared_ptr<EncoderControl> control_;
    const std::shared_ptr<AudioMixShared>& gains_;
    const SharedFlag& denoise_;
    const SharedFlag& aec_;
    const EncodedAudioSender& audio_sender_;
    EncodedAudioReceiver& audio_;
    std::optional<audio::MixerHandle>& mixer_;
    media::PipelineHandle pipeline_;

    std::optional<std::string> room_pin_;
    std::string room_id_;
    std::string host_token_;
    std::string link_;
    std::optional<SignalingSocket> socket_;
    Sender<SignalRead> reads_tx_;
    Receiver<SignalRead> reads_rx_;
    bool socket_lost_ = false;
    Sender<json> signal_out_tx_;
    Receiver<json> signal_out_rx_;
    std::optional<ViewerPeer> peer_;
    // Set only by follow_verification() and cleared by adopt_peer(). It has meaning only while
    // peer_ has a value, so it is tested together with peer_.
    bool peer_verified_ = false;  // the viewer's certificate is the one its answer names
    bool code_shown_ = false;
    AnswerGate answers_;
    bool paused_ = false;
    LastFrame last_;
    std::optional<uint64_t> drop_after_;
    bool drop_done_ = false;
    Clock::time_point start_{};
    // Filled by take_stop() during a reconnection and emptied from the front by poll().
    std::deque<SessionCommand> deferred_;
    AdaptiveBitrate adaptive_;
    // Empty until the first report of a connection, so that its starting total is not taken for
    // new requests.
    std::optional<uint64_t> key_requests_seen_;
};

}  // namespace

// A coroutine keeps its reference parameters as references, so the caller must keep those objects
// alive until the awaitable has finished. The loop object lives in this coroutine's frame; however
// the frame ends, its destructor stops the capture.
boost::asio::awaitable<Result<void>> run_session(const StartRequest& request, Receiver<SessionCommand>& commands,
                                                 const media::EventSender& events, EncodedVideoReceiver& video,
                                                 std::shared_ptr<EncoderControl> control,
                                                 const std::shared_ptr<AudioMixShared>& gains,
                                                 const SharedFlag& denoise, const SharedFlag& aec,
                                                 const EncodedAudioSender& audio_sender, EncodedAudioReceiver& audio,
                                                 std::optional<audio::MixerHandle>& mixer,
                                                 media::PipelineHandle pipeline) {
    SessionLoop loop(request, commands, events, video, std::move(control), gains, denoise, aec, audio_sender, audio,
                     mixer, std::move(pipeline));
    co_return co_await loop.run();
}

}  // namespace parlowind::rtc
