# SPDX-License-Identifier: MIT
"""A small Internet gateway for the error cases of port forwarding: answers the SSDP search on
the loopback interface, serves a description and answers the WANIPConnection control requests.

  upnp_gateway.py --mode ok|refuse|nodesc [--timeout S]

Modes: ok maps every request; refuse answers AddPortMapping with fault 718
(ConflictInMappingEntry); nodesc answers the description request with 404.
Run it in a network namespace of its own: it binds the SSDP port 1900.

Output, one line each:
  listening <http port>
  search
  action <SOAP action name>
"""
import argparse
import http.server
import socket
import struct
import sys
import threading

GROUP = "239.255.255.250"
DEVICE = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
 <specVersion><major>1</major><minor>0</minor></specVersion>
 <device>
  <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
  <friendlyName>Test\x1b[31m gateway\r\nInjected: yes</friendlyName>
  <manufacturer>Tests</manufacturer>
  <modelName>TG-1</modelName>
  <UDN>uuid:00000000-0000-4000-8000-000000000001</UDN>
  <deviceList><device>
   <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
   <friendlyName>WAN</friendlyName>
   <UDN>uuid:00000000-0000-4000-8000-000000000002</UDN>
   <serviceList><service>
    <serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
    <serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
    <controlURL>/cif</controlURL>
    <eventSubURL>/cifevt</eventSubURL>
    <SCPDURL>/cif.xml</SCPDURL>
   </service></serviceList>
   <deviceList><device>
    <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
    <friendlyName>WAN connection</friendlyName>
    <UDN>uuid:00000000-0000-4000-8000-000000000003</UDN>
    <serviceList><service>
     <serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
     <serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
     <controlURL>/ctl</controlURL>
     <eventSubURL>/evt</eventSubURL>
     <SCPDURL>/scpd.xml</SCPDURL>
    </service></serviceList>
   </device></deviceList>
  </device></deviceList>
 </device>
</root>
"""

lock = threading.Lock()


def say(text):
    with lock:
        print(text, flush=True)


def envelope(body):
    return ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' + body +
            "</s:Body></s:Envelope>\r\n")


def fault(code, text):
    return envelope('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
                    '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
                    "<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault>" % (code, text))


def make_handler(mode):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", 'text/xml; charset="utf-8"')
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        def do_GET(self):
            if self.path == "/desc.xml" and mode != "nodesc":
                self.send(200, DESCRIPTION)
            else:
                self.send(404, "")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(length)
            action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
            say("action " + action)
            reply = "u:%sResponse" % action
            if action == "GetStatusInfo":
                body = ("<%s xmlns:u=\"%s\"><NewConnectionStatus>Connected</NewConnectionStatus>"
                        "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>1</NewUptime></%s>"
                        % (reply, SERVICE, reply))
            elif action == "GetExternalIPAddress":
                body = ("<%s xmlns:u=\"%s\"><NewExternalIPAddress>192.0.1.1</NewExternalIPAddress></%s>"
                        % (reply, SERVICE, reply))
            elif action == "AddPortMapping" and mode == "refuse":
                self.send(500, fault(718, "ConflictInMappingEntry"))
                return
            elif action in ("AddPortMapping", "DeletePortMapping"):
                body = '<%s xmlns:u="%s"></%s>' % (reply, SERVICE, reply)
            else:
                self.send(500, fault(401, "Invalid Action"))
                return
            self.send(200, envelope(body))

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["ok", "refuse", "nodesc"], required=True)
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(args.mode))
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()

    ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ssdp.bind(("0.0.0.0", 1900))
    ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("127.0.0.1")))
    ssdp.settimeout(args.timeout)
    say("listening %d" % port)
    while True:
        try:
            data, sender = ssdp.recvfrom(2048)
        except socket.timeout:
            return 0
        if not data.startswith(b"M-SEARCH"):
            continue
        say("search")
        answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\nUSN: uuid:00000000-0000-4000-8000-"
                  "000000000001::%s\r\nEXT:\r\nSERVER: Linux UPnP/1.0 TestGateway/1\r\n"
                  "LOCATION: http://127.0.0.1:%d/desc.xml\r\n\r\n" % (DEVICE, DEVICE, port))
        ssdp.sendto(answer.encode(), sender)


if __name__ == "__main__":
    sys.exit(main())
