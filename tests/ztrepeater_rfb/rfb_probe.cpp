// A minimal RFB viewer on libvncclient that reaches its desktop through a repeater.
//
//   rfb_probe <repeater-host> <repeater-port> <destination> <encodings> [<seconds>]
//
// destination is what the viewer names in its 250-byte block: "ID:<n>" or "<host>:<port>".
// On standard output it reports "desktop <w>x<h>" after the first complete framebuffer update,
// then "colour <rrggbb>" each time the whole framebuffer shows one colour other than the last one
// reported. It ends after <seconds> (default 30) or when the connection fails.
#include <rfb/rfbclient.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

struct ClientCleanup {
    void operator()(rfbClient* client) const {
        std::free(client->frameBuffer);
        rfbClientCleanup(client);
    }
};
using ClientPtr = std::unique_ptr<rfbClient, ClientCleanup>;

struct Report {
    bool size_reported = false;
    std::optional<uint32_t> last_colour;
};

Report& report() {
    static Report r;
    return r;
}

uint32_t channel(uint32_t pixel, int shift, int max) {
    const uint32_t value = (pixel >> shift) & static_cast<uint32_t>(max);
    return max == 255 ? value : value * 255 / static_cast<uint32_t>(max);
}

// The one colour of the whole framebuffer as 0xrrggbb, or nothing when it shows more than one.
std::optional<uint32_t> uniformColour(const rfbClient* client) {
    const auto& format = client->format;
    if (format.bitsPerPixel != 32 || client->frameBuffer == nullptr) return std::nullopt;
    const size_t count = static_cast<size_t>(client->width) * static_cast<size_t>(client->height);
    uint32_t first = 0;
    std::memcpy(&first, client->frameBuffer, sizeof(first));
    for (size_t i = 1; i < count; ++i) {
        uint32_t pixel = 0;
        std::memcpy(&pixel, client->frameBuffer + i * sizeof(pixel), sizeof(pixel));
        if (pixel != first) return std::nullopt;
    }
    return channel(first, format.redShift, format.redMax) << 16 |
           channel(first, format.greenShift, format.greenMax) << 8 |
           channel(first, format.blueShift, format.blueMax);
}

void onUpdateFinished(rfbClient* client) {
    Report& r = report();
    if (!r.size_reported) {
        std::printf("desktop %dx%d\n", client->width, client->height);
        r.size_reported = true;
    }
    const auto colour = uniformColour(client);
    if (colour && colour != r.last_colour) {
        std::printf("colour %06x\n", static_cast<unsigned>(*colour));
        r.last_colour = colour;
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s <repeater-host> <repeater-port> <destination> <encodings> [<seconds>]\n",
                     argv[0]);
        return 2;
    }
    const std::string destination = argv[3];
    const auto colon = destination.rfind(':');
    if (colon == std::string::npos) {
        std::fprintf(stderr, "destination needs a ':'\n");
        return 2;
    }
    const int seconds = argc > 5 ? std::atoi(argv[5]) : 30;

    ClientPtr client(rfbGetClient(8, 3, 4));
    if (!client) return 1;
    std::free(client->serverHost);
    client->serverHost = strdup(argv[1]);
    client->serverPort = std::atoi(argv[2]);
    client->destHost = strdup(destination.substr(0, colon).c_str());
    client->destPort = std::atoi(destination.c_str() + colon + 1);
    client->appData.encodingsString = argv[4];
    client->connectTimeout = 5;
    client->readTimeout = static_cast<unsigned>(seconds);
    client->FinishedFrameBufferUpdate = onUpdateFinished;

    // On failure the library frees the client itself.
    if (!rfbInitClient(client.get(), nullptr, nullptr)) {
        (void)client.release();
        std::fprintf(stderr, "rfb_probe: connection or handshake failed\n");
        return 1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // The library reads ahead: a message that came in the same read as the last one waits in its
        // buffer, where waiting on the socket would not see it.
        const int ready = client->buffered > 0 ? 1 : WaitForMessage(client.get(), 100000);
        if (ready < 0) break;
        if (ready > 0 && !HandleRFBServerMessage(client.get())) {
            std::fprintf(stderr, "rfb_probe: connection ended\n");
            return 1;
        }
    }
    return 0;
}
