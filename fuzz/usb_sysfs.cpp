// The attribute files of a sysfs USB device directory (uevent, idVendor, idProduct,
// bDeviceClass, manufacturer, product, serial; FF 00 between them; the first byte's
// bits say which files exist), and the match, filter and keyword arguments built
// from the device.
#include "fuzz_check.hpp"
#include "tessul/core/bus_params.hpp"
#include "tessul/platform/linux/usb_parse.hpp"
#include "tessul/usb/discovery.hpp"

using namespace tessul;

namespace {

const char* const names[] = {"uevent",       "idVendor", "idProduct", "bDeviceClass",
                             "manufacturer", "product",  "serial"};

std::optional<std::uint64_t> param(const bus_params_list& l, std::string_view key) {
    for (const auto& [k, v] : l) {
        if (k == key && std::holds_alternative<std::uint64_t>(v)) return std::get<std::uint64_t>(v);
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t present = data[0];
    const auto fields = fuzz::split_fields(fuzz::as_text(data + 1, size - 1), 7);
    auto reader = [&](const char* name) -> std::optional<std::string> {
        for (std::size_t i = 0; i < 7; ++i) {
            if (std::string_view(name) != names[i]) continue;
            if (!(present & (1u << i))) return std::nullopt;
            const std::string_view raw = i < fields.size() ? fields[i] : std::string_view();
            // A read of the file gives at most 4096 bytes.
            const std::string_view got = raw.substr(0, 4096);
            std::string text = attribute_text(got.data(), got.size());
            FUZZ_CHECK(text.size() <= got.size());
            FUZZ_CHECK(text.empty() || (text.back() != '\n' && text.back() != '\r'));
            FUZZ_CHECK(got.starts_with(text));
            return text;
        }
        FUZZ_CHECK(false);  // only the seven files are read
        return std::nullopt;
    };
    auto dev = usb_device_from_attributes("/sys/devices/pci0000:00/usb1/1-1", reader);
    if (!dev) return 0;
    FUZZ_CHECK(reader("uevent")->find("DEVTYPE=usb_device") != std::string::npos);

    const device_match m = usb::usb_match_from_device(*dev);
    FUZZ_CHECK(m.kind == transport::usb);
    FUZZ_CHECK(usb_vendor_id(m) == dev->vendor_id);
    FUZZ_CHECK(usb_product_id(m) == dev->product_id);
    FUZZ_CHECK(is_hid(m) == (dev->device_class == 3));
    const auto params = bus_params(m);
    FUZZ_CHECK(param(params, "vendor") == dev->vendor_id);
    FUZZ_CHECK(param(params, "product") == dev->product_id);

    // A filter made of the device's own fields accepts it.
    usb::usb_filter f{dev->vendor_id, dev->product_id,    dev->manufacturer,
                      dev->product,   dev->serial_number, dev->device_class};
    FUZZ_CHECK(usb::usb_filter_accepts(f, *dev));
    f.vid = static_cast<std::uint16_t>(dev->vendor_id + 1);
    FUZZ_CHECK(!usb::usb_filter_accepts(f, *dev));

    const std::string repr = match_repr(m);
    FUZZ_CHECK(fuzz::valid_utf8(repr));
    return 0;
}
