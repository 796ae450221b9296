// SPDX-License-Identifier: MIT
// The failure of a port object call: its result code and the library's
// reason (zorvane_last_error), and for a read or a write the bytes it moved
// before it failed, which are the caller's.

using System;

namespace Zorvane
{
    public enum ZorvaneResult
    {
        Ok = 0,
        Timeout = -1,         // the time limit passed first
        InvalidHandle = -2,   // closed, stale or never given
        InvalidArgument = -3, // a value out of range
        Busy = -4,            // another program, or another open here, holds it
        NotFound = -5,        // no such device, or no hardware behind it
        Permission = -6,      // this user may not open it
        SettingRefused = -7,  // the driver or server refused a setting
        DeviceGone = -8,      // unplugged, hung up, connection closed
        Network = -9,         // the server could not be reached or spoken to
        Closed = -10,         // Dispose on another thread ended the call
        NotSupported = -11,   // the device has no such function
        System = -12,         // the system failed otherwise
        Cancelled = -13,      // CancelRead or CancelWrite on another thread ended the call
    }

    public class ZorvaneException : Exception
    {
        public ZorvaneResult Result { get; private set; }

        // What a read gave, or the first bytes of a write that went, before
        // the failure (empty for other calls).
        public byte[] Transferred { get; private set; }

        public ZorvaneException(int result, string message, byte[] transferred)
            : base(message)
        {
            Result = (ZorvaneResult)result;
            Transferred = transferred ?? new byte[0];
        }
    }
}
