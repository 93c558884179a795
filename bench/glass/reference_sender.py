#!/usr/bin/python3
# The reference sender of the glass-to-glass benchmark: a plain GStreamer pipeline that
# captures the X screen and sends it to one viewer page through the signaling server, as a
# host would (room, WebSocket, offer, candidates both ways). No sound, no data channel.
# Usage: reference_sender.py SERVER_URL   (DISPLAY names the screen; prints ROOM_URL=...)
import json
import sys
import urllib.request

import gi

gi.require_version('Gst', '1.0')
gi.require_version('GstWebRTC', '1.0')
gi.require_version('GstSdp', '1.0')
gi.require_version('Soup', '3.0')
from gi.repository import GLib, Gst, GstSdp, GstWebRTC, Soup  # noqa: E402

PIPELINE = (
    'ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate=30/1 ! queue max-size-buffers=1 leaky=downstream ! '
    'videoconvert ! video/x-raw,format=I420 ! '
    'x264enc tune=zerolatency speed-preset=ultrafast bitrate=5000 key-int-max=60 ! video/x-h264,profile=constrained-baseline ! '
    'rtph264pay config-interval=-1 pt=102 aggregate-mode=zero-latency ! '
    'application/x-rtp,media=video,encoding-name=H264,payload=102 ! webrtcbin name=webrtc bundle-policy=max-bundle'
)


class Sender:
    def __init__(self, server):
        self.server = server.rstrip('/')
        self.pipe = None
        self.webrtc = None
        self.socket = None
        self.loop = GLib.MainLoop()

    def start(self):
        request = urllib.request.Request(f'{self.server}/api/rooms', data=b'{}', headers={'content-type': 'application/json'})
        room = json.load(urllib.request.urlopen(request))
        print(f"ROOM_URL={self.server}/s/{room['room_id']}", flush=True)
        ws = self.server.replace('http://', 'ws://', 1) + f"/ws/{room['room_id']}?role=host&token={room['host_token']}"
        session = Soup.Session()
        session.websocket_connect_async(Soup.Message.new('GET', ws), None, None, GLib.PRIORITY_DEFAULT, None,
                                        self.connected)
        self.loop.run()

    def connected(self, session, result):
        self.socket = session.websocket_connect_finish(result)
        self.socket.connect('message', self.on_message)
        self.socket.connect('closed', lambda *_: self.loop.quit())

    def send(self, message):
        self.socket.send_text(json.dumps(message))

    def on_message(self, _socket, _type, data):
        message = json.loads(data.get_data().decode())
        kind = message.get('type')
        if kind == 'viewer_ready':
            self.build()
        elif kind == 'sdp_answer' and self.webrtc:
            _, sdp = GstSdp.SDPMessage.new_from_text(message['sdp'])
            answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, sdp)
            self.webrtc.emit('set-remote-description', answer, Gst.Promise.new())
        elif kind == 'ice_candidate' and self.webrtc and message.get('candidate'):
            self.webrtc.emit('add-ice-candidate', message.get('sdp_mline_index') or 0, message['candidate'])
        elif kind == 'viewer_left':
            self.stop_pipeline()

    def build(self):
        self.stop_pipeline()
        self.pipe = Gst.parse_launch(PIPELINE)
        self.webrtc = self.pipe.get_by_name('webrtc')
        self.webrtc.connect('on-negotiation-needed', self.negotiate)
        self.webrtc.connect('on-ice-candidate', self.candidate)
        for i in range(self.webrtc.emit('get-transceivers').len):
            self.webrtc.emit('get-transceiver', i).set_property('direction', GstWebRTC.WebRTCRTPTransceiverDirection.SENDONLY)
        self.pipe.set_state(Gst.State.PLAYING)

    def stop_pipeline(self):
        if self.pipe:
            self.pipe.set_state(Gst.State.NULL)
        self.pipe = None
        self.webrtc = None

    def negotiate(self, webrtc):
        webrtc.emit('create-offer', None, Gst.Promise.new_with_change_func(self.offered, webrtc, None))

    def offered(self, promise, webrtc, _data):
        promise.wait()
        reply = promise.get_reply()
        offer = reply.get_value('offer') if reply and reply.has_field('offer') else None
        if offer is None:
            print(f'no offer: {reply.to_string() if reply else None}', file=sys.stderr, flush=True)
            return
        webrtc.emit('set-local-description', offer, Gst.Promise.new())
        text = offer.sdp.as_text()
        GLib.idle_add(lambda: self.send({'type': 'sdp_offer', 'sdp': text}) and False)

    def candidate(self, _webrtc, index, candidate):
        GLib.idle_add(lambda: self.send({'type': 'ice_candidate', 'candidate': candidate, 'sdp_mid': None,
                                         'sdp_mline_index': index}) and False)


if __name__ == '__main__':
    Gst.init(None)
    Sender(sys.argv[1]).start()
