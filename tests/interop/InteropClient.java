// XML-RPC calls to travix-daemon through Java's HttpURLConnection, the HTTP
// stack of the teach-pendant plug-in, with a check of every value returned.
//
//   java InteropClient URL NAMES-FILE CALLS MODE
//
// MODE: keepalive (one connection for all calls), close (a new connection per
// call), expect (kept alive, each call waits for "100 Continue" before its
// body). Call i cycles through five methods with the names of NAMES-FILE (one
// per line, UTF-8). Prints "ok CALLS" and exits 0, or prints the first
// mismatch and exits 1.

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import javax.xml.parsers.DocumentBuilderFactory;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.Node;

public class InteropClient {
    static String escape(String s) {
        return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;");
    }

    static String call(URL url, String mode, String method, String... stringParams) throws Exception {
        StringBuilder xml = new StringBuilder("<?xml version=\"1.0\"?><methodCall><methodName>");
        xml.append(method).append("</methodName><params>");
        for (String p : stringParams) {
            if (p.startsWith("int:")) {
                xml.append("<param><value><int>").append(p.substring(4)).append("</int></value></param>");
            } else {
                xml.append("<param><value><string>").append(escape(p)).append("</string></value></param>");
            }
        }
        xml.append("</params></methodCall>");
        byte[] body = xml.toString().getBytes(StandardCharsets.UTF_8);

        HttpURLConnection c = (HttpURLConnection) url.openConnection();
        c.setRequestMethod("POST");
        c.setDoOutput(true);
        c.setConnectTimeout(20000);
        c.setReadTimeout(20000);
        c.setRequestProperty("Content-Type", "text/xml; charset=utf-8");
        if (mode.equals("close")) {
            c.setRequestProperty("Connection", "close");
        } else if (mode.equals("expect")) {
            c.setRequestProperty("Expect", "100-continue");
            c.setFixedLengthStreamingMode(body.length);
        }
        try (OutputStream out = c.getOutputStream()) {
            out.write(body);
        }
        if (c.getResponseCode() != 200) {
            throw new Exception("HTTP status " + c.getResponseCode());
        }
        ByteArrayOutputStream answer = new ByteArrayOutputStream();
        try (InputStream in = c.getInputStream()) {
            in.transferTo(answer);
        }
        Document doc = DocumentBuilderFactory.newInstance().newDocumentBuilder()
                .parse(new java.io.ByteArrayInputStream(answer.toByteArray()));
        Element value = (Element) doc.getElementsByTagName("value").item(0);
        return canonical(value);
    }

    static Element firstElement(Node parent) {
        for (Node n = parent.getFirstChild(); n != null; n = n.getNextSibling()) {
            if (n instanceof Element) {
                return (Element) n;
            }
        }
        return null;
    }

    // A value as text: strings as they are, "i:1", "d:-20.0", "[a,b]".
    static String canonical(Element value) {
        Element typed = firstElement(value);
        if (typed == null) {
            return value.getTextContent();
        }
        switch (typed.getTagName()) {
        case "string": return typed.getTextContent();
        case "int": case "i4": return "i:" + Integer.parseInt(typed.getTextContent().trim());
        case "double": return "d:" + Double.parseDouble(typed.getTextContent().trim());
        case "array":
            List<String> items = new ArrayList<>();
            for (Node n = firstElement(typed).getFirstChild(); n != null; n = n.getNextSibling()) {
                if (n instanceof Element) {
                    items.add(canonical((Element) n));
                }
            }
            return "[" + String.join(",", items) + "]";
        default: return typed.getTagName() + ":" + typed.getTextContent();
        }
    }

    public static void main(String[] args) throws Exception {
        URL url = new URL(args[0]);
        List<String> names = Files.readAllLines(Paths.get(args[1]), StandardCharsets.UTF_8);
        int calls = Integer.parseInt(args[2]);
        String mode = args[3];
        String title = "";
        for (int i = 0; i < calls; ++i) {
            String name = names.get(i % names.size()) + " #" + i;
            String got;
            String expected;
            switch (i % 5) {
            case 0:
                got = call(url, mode, "get_message", name);
                expected = "Hello " + name + ", welcome to PolyScope!";
                break;
            case 1:
                got = call(url, mode, "set_title", name);
                expected = name;
                title = name;
                break;
            case 2:
                got = call(url, mode, "get_title");
                expected = title + " (C++)";
                break;
            case 3:
                got = call(url, mode, "isXmlrpcServerReachable");
                expected = "i:1";
                break;
            default:
                got = call(url, mode, "drive_GetPosition", "int:0", "int:" + (i % 6));
                expected = "[d:-20.0,d:0.0]";
                break;
            }
            if (!got.equals(expected)) {
                System.out.println("call " + i + ": expected <" + expected + "> got <" + got + ">");
                System.exit(1);
            }
        }
        System.out.println("ok " + calls);
    }
}
