#!/usr/bin/python3
"""A Tarvik application in Python, written from docs/bus-protocol.md alone.

It joins the bus as APP_ID, registers a message type with a plug-in
instance, and answers each record of that type it receives with a record
of another type, sent back to the application that asked. It prints one
JSON object a line for what happens, and runs until SIGINT or SIGTERM.

    tarvik_client.py --app-id demo.python --plugin plexor.service \\
        --question demo.question --answer demo.answer

Needs Debian's python3-gi (Gio, GLib). The bus is DBUS_SESSION_BUS_ADDRESS,
or --address.
"""

import argparse
import json
import os
import signal
import sys

from gi.repository import Gio, GLib

PREFIX = "tarvik.SuiteMessage."
NAMESPACE = "org.plexor.tarvik"
APP_PREFIX = NAMESPACE + ".app."
VERSION_PREFIX = NAMESPACE + ".version."
PATH = "/org/plexor/tarvik"
INTERFACE = "org.plexor.tarvik.Endpoint"
DAEMON = "org.freedesktop.DBus"
# The interface description: beside the sources, or where it is installed.
INTERFACE_FILES = [
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "wrapper", "dbus",
                 "org.plexor.tarvik.Endpoint.xml"),
    "/usr/local/share/dbus-1/interfaces/org.plexor.tarvik.Endpoint.xml",
    "/usr/share/dbus-1/interfaces/org.plexor.tarvik.Endpoint.xml",
]


def escape(text, leading_digit):
    """One bus-name element: letters (and digits, but not first unless
    `leading_digit`) stay, every other byte becomes _ and two hex digits."""
    out = []
    for i, byte in enumerate(text):
        c = chr(byte)
        if c.isascii() and (c.isalpha() or (c.isdigit() and (i > 0 or leading_digit))):
            out.append(c)
        else:
            out.append("_%02x" % byte)
    return "".join(out)


def escape_app_id(app_id):
    return ".".join(escape(part, False) or "_" for part in app_id.encode().split(b"."))


def unescape_app_id(escaped):
    parts = []
    for element in escaped.split("."):
        if element == "_":
            parts.append(b"")
            continue
        out, i = bytearray(), 0
        while i < len(element):
            if element[i] == "_":
                out.append(int(element[i + 1:i + 3], 16))
                i += 3
            else:
                out.append(ord(element[i]))
                i += 1
        parts.append(bytes(out))
    return b".".join(parts).decode("utf-8", "replace")


def emit(event, **fields):
    print(json.dumps(dict(event=event, **fields)), flush=True)


class Client:
    def __init__(self, bus, app_id, version, plugin, question, answer, interface_file):
        self.bus, self.app_id, self.plugin = bus, app_id, plugin
        self.question, self.answer = PREFIX + question, PREFIX + answer
        self.names_of = {}  # unique connection name -> set of names it owns

        # The ownership mirror first, so no change is missed.
        bus.signal_subscribe(DAEMON, DAEMON, "NameOwnerChanged", "/org/freedesktop/DBus",
                             NAMESPACE, Gio.DBusSignalFlags.MATCH_ARG0_NAMESPACE,
                             self.on_owner_changed)
        node = Gio.DBusNodeInfo.new_for_xml(open(interface_file).read())
        bus.register_object(PATH, node.lookup_interface(INTERFACE), self.on_call, None, None)
        # The version name, then the address name: once the address has an
        # owner, the application is complete.
        for name in (VERSION_PREFIX + "v" + escape(version.encode(), True) + "." +
                     escape_app_id(app_id), APP_PREFIX + escape_app_id(app_id)):
            reply = self.daemon("RequestName", GLib.Variant("(su)", (name, 4)))  # 4: no queue
            if reply[0] != 1:
                raise SystemExit(f"{name} is taken")
        for name in self.daemon("ListNames", None)[0]:
            if name.startswith(NAMESPACE + "."):
                try:
                    owner = self.daemon("GetNameOwner", GLib.Variant("(s)", (name,)))[0]
                except GLib.Error:
                    continue
                self.names_of.setdefault(owner, set()).add(name)

    def daemon(self, method, args):
        return self.bus.call_sync(DAEMON, "/org/freedesktop/DBus", DAEMON, method, args, None,
                                  Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def on_owner_changed(self, bus, sender, path, interface, signal_name, args):
        name, old, new = args.unpack()
        if old:
            self.names_of.get(old, set()).discard(name)
        if new:
            self.names_of.setdefault(new, set()).add(name)

    def app_of(self, unique):
        """The application a connection is, from the address name it owns."""
        for name in sorted(self.names_of.get(unique, ())):
            if name.startswith(APP_PREFIX):
                return unescape_app_id(name[len(APP_PREFIX):])
        return None

    def deliver(self, app_id, name, data, done=None):
        args = GLib.Variant("(ayay)", (name.encode(), data.encode()))
        self.bus.call(APP_PREFIX + escape_app_id(app_id), PATH, INTERFACE, "Deliver", args,
                      None, Gio.DBusCallFlags.NO_AUTO_START, 10000, None, done)

    def register(self):
        payload = f"<msgTypes><msgType>{self.question[len(PREFIX):]}</msgType></msgTypes>"

        def done(bus, result):
            try:
                bus.call_finish(result)
                emit("ready", app=self.app_id, registeredWith=self.plugin)
            except GLib.Error as error:
                emit("error", text=error.message)
        self.deliver(self.plugin, PREFIX + "ORBC.Taltrix.RegisterMsg", payload, done)

    def on_call(self, bus, sender, path, interface, method, args, invocation):
        if method == "Focus":
            invocation.return_value(None)
            emit("focus")
            return
        if method != "Deliver":
            invocation.return_dbus_error("org.plexor.tarvik.Error.NotAllowed",
                                         "Only plug-in instances relay records")
            return
        sender_app = self.app_of(sender)
        if sender_app is None:
            invocation.return_dbus_error("org.plexor.tarvik.Error.UnknownSender",
                                         "The sending connection is no registered application")
            return
        name, data = (bytes(v).decode("utf-8", "replace") for v in args.unpack())
        # Acknowledge first: the reply means "the application has it".
        invocation.return_value(None)
        emit("received", name=name, data=data, appID=sender_app)
        if name == self.question:
            reply = "<answer>" + data + "</answer>"

            def done(bus, result):
                try:
                    bus.call_finish(result)
                    emit("answered", to=sender_app, name=self.answer)
                except GLib.Error as error:
                    emit("error", text=error.message)
            self.deliver(sender_app, self.answer, reply, done)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--address", default=os.environ.get("DBUS_SESSION_BUS_ADDRESS"))
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--app-version", default="1.0")
    parser.add_argument("--plugin", required=True, help="the plug-in instance to register with")
    parser.add_argument("--question", required=True, help="the message type to answer")
    parser.add_argument("--answer", required=True, help="the message type of the answer")
    parser.add_argument("--interface-file", help="org.plexor.tarvik.Endpoint.xml",
                        default=next((f for f in INTERFACE_FILES if os.path.exists(f)), None))
    args = parser.parse_args()
    if not args.interface_file:
        parser.error("org.plexor.tarvik.Endpoint.xml not found: give --interface-file")
    if not args.address:
        parser.error("no bus: set DBUS_SESSION_BUS_ADDRESS or give --address")
    bus = Gio.DBusConnection.new_for_address_sync(
        args.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    client = Client(bus, args.app_id, args.app_version, args.plugin, args.question, args.answer,
                    args.interface_file)
    client.register()
    loop = GLib.MainLoop()
    for number in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, loop.quit)
    loop.run()
    emit("closed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
