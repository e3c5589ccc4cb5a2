#!/usr/bin/python3
"""A minimal in-memory Secret Service for tests: one unlocked collection, the "plain" session
algorithm only, no prompts. Writes "ready" to argv[1] once it owns the bus name."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SVC = "org.freedesktop.Secret.Service"
COL = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
PROPS = "org.freedesktop.DBus.Properties"
BASE = "/org/freedesktop/secrets"
COLL_PATH = BASE + "/collection/login"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
items = {}  # path -> Item


class Item(dbus.service.Object):
    def __init__(self, path, attrs, label, secret):
        super().__init__(bus, path)
        self.path, self.attrs, self.label, self.secret = path, attrs, label, secret

    @dbus.service.method(ITEM, in_signature="", out_signature="o")
    def Delete(self):
        items.pop(self.path, None)
        self.remove_from_connection()
        return dbus.ObjectPath("/")

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        return (session, dbus.ByteArray(b""), dbus.ByteArray(self.secret), "text/plain")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.GetAll(iface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {"Attributes": dbus.Dictionary(self.attrs, signature="ss"), "Label": self.label,
                "Locked": False, "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0)}


class Collection(dbus.service.Object):
    counter = 0

    @dbus.service.method(COL, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, props, secret, replace):
        attrs = dict(props.get(ITEM + ".Attributes", {}))
        label = str(props.get(ITEM + ".Label", ""))
        if replace:
            for p, it in list(items.items()):
                if it.attrs == attrs:
                    it.Delete()
        Collection.counter += 1
        path = "%s/i%d" % (COLL_PATH, Collection.counter)
        items[path] = Item(path, attrs, label, bytes(secret[2]))
        return dbus.ObjectPath(path), dbus.ObjectPath("/")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.GetAll(iface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {"Items": dbus.Array(list(items), signature="o"), "Label": "Login", "Locked": False,
                "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0)}


class Service(dbus.service.Object):
    @dbus.service.method(SVC, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("unsupported", name="org.freedesktop.DBus.Error.NotSupported")
        return dbus.String("", variant_level=1), dbus.ObjectPath(BASE + "/session/s1")

    @dbus.service.method(SVC, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, _props, _alias):
        return dbus.ObjectPath(COLL_PATH), dbus.ObjectPath("/")

    @dbus.service.method(SVC, in_signature="s", out_signature="o")
    def ReadAlias(self, _name):
        return dbus.ObjectPath(COLL_PATH)

    @dbus.service.method(SVC, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attrs):
        found = [p for p, it in items.items() if all(it.attrs.get(k) == v for k, v in attrs.items())]
        return dbus.Array(found, signature="o"), dbus.Array([], signature="o")

    @dbus.service.method(SVC, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        return dbus.Array(objects, signature="o"), dbus.ObjectPath("/")

    @dbus.service.method(SVC, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, paths, session):
        out = {p: (session, dbus.ByteArray(b""), dbus.ByteArray(items[p].secret), "text/plain")
               for p in paths if p in items}
        return dbus.Dictionary(out, signature="o(oayays)")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.GetAll(iface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {"Collections": dbus.Array([dbus.ObjectPath(COLL_PATH)], signature="o")}


name = dbus.service.BusName("org.freedesktop.secrets", bus)
Service(bus, BASE)
Collection(bus, COLL_PATH)
Collection(bus, BASE + "/aliases/default")
with open(sys.argv[1], "w") as f:
    f.write("ready")
GLib.MainLoop().run()
