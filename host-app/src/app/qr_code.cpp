#include "app/qr_code.hpp"

#include <memory>
#include <string>

#include <qrencode.h>

namespace parlowind::app {

std::optional<QrMatrix> encode_qr(std::string_view text) {
    QRcode* raw = nullptr;
    if (text.find('\0') == std::string_view::npos) {
        std::string s(text);
        // Version 0: the smallest that fits; the library splits the text into the most
        // compact modes itself (case kept as it is).
        raw = QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    } else {
        raw = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                                QR_ECLEVEL_M);
    }
    if (!raw) return std::nullopt;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(raw, &QRcode_free);
    QrMatrix m;
    m.width = code->width;
    m.modules.resize(static_cast<std::size_t>(m.width) * static_cast<std::size_t>(m.width));
    for (std::size_t i = 0; i < m.modules.size(); ++i) m.modules[i] = code->data[i] & 1;
    return m;
}

}  // namespace parlowind::app
