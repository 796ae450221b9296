// SPDX-License-Identifier: MIT
// One serial port as a port object: any number open at once, bytes of every
// value, the time limits in int milliseconds (NoLimit waits for ever, 0
// looks once). Every failure throws a ZorvaneException with the result code
// and the library's reason. Dispose closes the port; a read or write waiting
// on another thread then ends with ZorvaneResult.Closed. CancelRead and
// CancelWrite end them with ZorvaneResult.Cancelled and leave the port open.

using System;

namespace Zorvane
{
    [Flags]
    public enum ModemLines : uint { None = 0, Cts = 0x10, Dsr = 0x20, Ri = 0x40, Dcd = 0x80 }

    public sealed class ZorvanePort : IDisposable
    {
        public const int NoLimit = -1;

        readonly uint handle;
        bool disposed;

        public string Name { get; private set; }

        // Opens `name` (/dev/ttyUSB0, COM3, rfc2217://HOST:PORT,
        // socket://HOST:PORT) exclusively; receiveBufferSize 0 gives 64 KB.
        public ZorvanePort(string name, ZorvaneFormat format, int receiveBufferSize = 0)
        {
            if (name == null) throw new ArgumentNullException("name");
            if (receiveBufferSize < 0) throw new ArgumentOutOfRangeException("receiveBufferSize");
            Check(PortNativeMethods.zorvane_open(name, ref format, (uint)receiveBufferSize, out handle),
                  "cannot open " + name);
            Name = name;
        }

        public ZorvanePort(string name, int baudRate)
            : this(name, new ZorvaneFormat((uint)baudRate, 8, Parity.None, StopBits.One, FlowControl.None))
        {
        }

        // Hands all of `data` to the port, waiting at most timeoutMs for a
        // port that cannot take it (flow control holding it off).
        public void Write(byte[] data, int timeoutMs = NoLimit)
        {
            if (data == null) throw new ArgumentNullException("data");
            uint written;
            int result = PortNativeMethods.zorvane_write(Handle, data, (uint)data.Length, Limit(timeoutMs),
                                                         out written);
            if (result != 0) throw Failure(result, "write to " + Name, Prefix(data, written));
        }

        // Up to `size` bytes: all of them, or, with a gapMs other than 0, at
        // least one and what followed until the line was quiet for gapMs.
        // Timeout when fewer came within timeoutMs (and no gap ended it).
        public byte[] Read(int size, int timeoutMs, int gapMs = 0)
        {
            if (size < 0) throw new ArgumentOutOfRangeException("size");
            if (gapMs < 0) throw new ArgumentOutOfRangeException("gapMs");
            var buffer = new byte[size];
            uint count;
            int result = PortNativeMethods.zorvane_read(Handle, buffer, (uint)size, Limit(timeoutMs),
                                                        (uint)gapMs, out count);
            Array.Resize(ref buffer, (int)count);
            if (result != 0) throw Failure(result, "read from " + Name, buffer);
            return buffer;
        }

        // Up to and including the first `sequence` (1 to 16 bytes), or
        // maxSize bytes without it. Timeout when neither came in time.
        public byte[] ReadUntil(byte[] sequence, int maxSize, int timeoutMs)
        {
            if (sequence == null) throw new ArgumentNullException("sequence");
            if (maxSize < 0) throw new ArgumentOutOfRangeException("maxSize");
            var buffer = new byte[maxSize];
            uint count;
            int result = PortNativeMethods.zorvane_read_until(Handle, sequence, (uint)sequence.Length, buffer,
                                                              (uint)maxSize, Limit(timeoutMs), out count);
            Array.Resize(ref buffer, (int)count);
            if (result != 0) throw Failure(result, "read from " + Name, buffer);
            return buffer;
        }

        // Ends the reads (or the writes) under way on other threads, or
        // waiting for their turn: each throws ZorvaneResult.Cancelled with
        // what it had moved. One begun later is not affected.
        public void CancelRead()
        {
            Check(PortNativeMethods.zorvane_cancel_read(Handle), "cancel read");
        }

        public void CancelWrite()
        {
            Check(PortNativeMethods.zorvane_cancel_write(Handle), "cancel write");
        }

        // Received and not yet read.
        public int BytesToRead
        {
            get {
                uint toRead, toSend;
                Check(PortNativeMethods.zorvane_waiting(Handle, out toRead, out toSend), "waiting");
                return (int)toRead;
            }
        }

        // Written and not yet sent, as far as the system tells.
        public int BytesToSend
        {
            get {
                uint toRead, toSend;
                Check(PortNativeMethods.zorvane_waiting(Handle, out toRead, out toSend), "waiting");
                return (int)toSend;
            }
        }

        // Received bytes the full receive buffer gave up since the open.
        public long Dropped
        {
            get {
                ulong dropped;
                Check(PortNativeMethods.zorvane_dropped(Handle, out dropped), "dropped");
                return (long)dropped;
            }
        }

        public void DiscardInput()
        {
            Check(PortNativeMethods.zorvane_discard(Handle, PortNativeMethods.DiscardInput), "discard");
        }

        public void DiscardOutput()
        {
            Check(PortNativeMethods.zorvane_discard(Handle, PortNativeMethods.DiscardOutput), "discard");
        }

        // Waits until everything written has gone out; Timeout if not.
        public void Drain(int timeoutMs)
        {
            Check(PortNativeMethods.zorvane_drain(Handle, Limit(timeoutMs)), "drain");
        }

        // NotSupported on a device without modem lines (a pseudo-terminal,
        // a raw network port).
        public void SetDtr(bool raised)
        {
            Check(PortNativeMethods.zorvane_set_dtr(Handle, raised ? 1 : 0), "DTR");
        }

        public void SetRts(bool raised)
        {
            Check(PortNativeMethods.zorvane_set_rts(Handle, raised ? 1 : 0), "RTS");
        }

        public ModemLines ModemLines
        {
            get {
                uint lines;
                Check(PortNativeMethods.zorvane_modem_lines(Handle, out lines), "modem lines");
                return (ModemLines)lines;
            }
        }

        // Holds the line in break for durationMs (1 to 10000).
        public void SendBreak(int durationMs)
        {
            if (durationMs < 0) throw new ArgumentOutOfRangeException("durationMs");
            Check(PortNativeMethods.zorvane_send_break(Handle, (uint)durationMs), "break");
        }

        // Setting a format the driver refuses leaves the port as it was.
        public ZorvaneFormat Format
        {
            get {
                ZorvaneFormat format;
                Check(PortNativeMethods.zorvane_get_format(Handle, out format), "format");
                return format;
            }
            set {
                Check(PortNativeMethods.zorvane_set_format(Handle, ref value), "format");
            }
        }

        // Waits at most timeoutMs until one of `ports` (1 to 64) has bytes to
        // read or is gone. ready[i] for each such port; all false when the
        // limit passed first.
        public static bool[] WaitAny(ZorvanePort[] ports, int timeoutMs)
        {
            if (ports == null) throw new ArgumentNullException("ports");
            var handles = new uint[ports.Length];
            for (int i = 0; i < ports.Length; ++i) handles[i] = ports[i].Handle;
            var ready = new byte[ports.Length];
            int result = PortNativeMethods.zorvane_wait_any(handles, (uint)handles.Length, Limit(timeoutMs),
                                                            ready);
            if (result != 0 && result != (int)ZorvaneResult.Timeout) throw Failure(result, "wait", null);
            return Array.ConvertAll(ready, r => result == 0 && r != 0);
        }

        public void Dispose()
        {
            Close();
            GC.SuppressFinalize(this);
        }

        ~ZorvanePort()
        {
            Close();
        }

        void Close()
        {
            if (disposed || handle == 0) return; // 0: the open failed
            disposed = true;
            PortNativeMethods.zorvane_close(handle);
        }

        uint Handle
        {
            get {
                if (disposed) throw new ObjectDisposedException(Name);
                return handle;
            }
        }

        static uint Limit(int milliseconds)
        {
            if (milliseconds == NoLimit) return PortNativeMethods.NoLimit;
            if (milliseconds < 0) throw new ArgumentOutOfRangeException("milliseconds");
            return (uint)milliseconds;
        }

        static byte[] Prefix(byte[] data, uint length)
        {
            var prefix = new byte[Math.Min(length, (uint)data.Length)];
            Array.Copy(data, prefix, prefix.Length);
            return prefix;
        }

        // Reads the reason at once, before any other call on this thread.
        static ZorvaneException Failure(int result, string what, byte[] transferred)
        {
            return new ZorvaneException(result, what + ": " + PortNativeMethods.LastError(), transferred);
        }

        static void Check(int result, string what)
        {
            if (result != 0) throw Failure(result, what, null);
        }
    }
}
