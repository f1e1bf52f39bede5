// Internal: the Plug and Play keys the USB device list reads (shared with its tests).
#pragma once

#include <windows.h>
// After windows.h:
#include <devpropdef.h>

namespace tessul {

// GUID_DEVINTERFACE_USB_DEVICE and GUID_DEVINTERFACE_USB_HUB.
inline constexpr GUID usb_device_interface = {
    0xa5dcbf10, 0x6530, 0x11d2, {0x90, 0x1f, 0x00, 0xc0, 0x4f, 0xb9, 0x51, 0xed}};
inline constexpr GUID usb_hub_interface = {
    0xf18a0e88, 0xc30c, 0x11d0, {0x88, 0x15, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0xd8}};

// DEVPKEY_Device_BusReportedDeviceDesc (the product string) and
// DEVPKEY_Device_LastArrivalDate.
inline constexpr DEVPROPKEY bus_reported_device_desc = {
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};
inline constexpr DEVPROPKEY last_arrival_date = {
    {0x83da6326, 0x97a6, 0x4088, {0x94, 0x53, 0xa1, 0x92, 0x3f, 0x57, 0x3b, 0x29}}, 102};

}  // namespace tessul
