// A JACK client of the tests: sends the MIDI messages given on its command
// line to one input port, one message per period, then leaves.
//     qlume-test-midi-send DESTINATION STATUS DATA1 DATA2 [STATUS DATA1 DATA2 ...]
// (bytes in decimal or 0x hex). Exits 0 once every message went out, 1 when
// the server, the port or the connection is missing, 2 for bad arguments.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

struct Sender {
    jack_port_t* port = nullptr;
    std::vector<jack_midi_data_t> bytes;  // three per message
    std::atomic<size_t> next{0};          // the next message to send
    std::atomic<bool> connected{false};
};

int onProcess(jack_nframes_t frames, void* arg)
{
    auto* s = static_cast<Sender*>(arg);
    void* buffer = jack_port_get_buffer(s->port, frames);
    jack_midi_clear_buffer(buffer);
    const size_t k = s->next.load();
    if (s->connected.load() && 3 * k < s->bytes.size()) {
        if (jack_midi_event_write(buffer, 0, &s->bytes[3 * k], 3) == 0)
            s->next.store(k + 1);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || (argc - 2) % 3 != 0) {
        std::fprintf(stderr, "usage: %s DESTINATION STATUS DATA1 DATA2 [...]\n", argv[0]);
        return 2;
    }
    Sender sender;
    for (int i = 2; i < argc; ++i) {
        char* end = nullptr;
        const long byte = std::strtol(argv[i], &end, 0);
        if (*end != '\0' || byte < 0 || byte > 255) {
            std::fprintf(stderr, "not a byte: %s\n", argv[i]);
            return 2;
        }
        sender.bytes.push_back(static_cast<jack_midi_data_t>(byte));
    }
    jack_status_t status{};
    jack_client_t* client = jack_client_open("qlume-test-midi-send", JackNoStartServer, &status);
    if (!client) {
        std::fprintf(stderr, "no JACK server\n");
        return 1;
    }
    sender.port = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client, onProcess, &sender);
    if (!sender.port || jack_activate(client) != 0) {
        std::fprintf(stderr, "cannot register or activate the client\n");
        jack_client_close(client);
        return 1;
    }
    if (jack_connect(client, jack_port_name(sender.port), argv[1]) != 0) {
        std::fprintf(stderr, "cannot connect to %s\n", argv[1]);
        jack_client_close(client);
        return 1;
    }
    sender.connected = true;
    const size_t messages = sender.bytes.size() / 3;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sender.next.load() < messages && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The last message's period reaches the receiver before the port goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool sent = sender.next.load() == messages;
    jack_deactivate(client);
    jack_client_close(client);
    if (!sent)
        std::fprintf(stderr, "only %zu of %zu messages went out\n", sender.next.load(), messages);
    return sent ? 0 : 1;
}
