# XML-RPC calls to travix-daemon through Ruby's xmlrpc library, with a check of
# every value returned.
#
#   ruby interop_client.rb URL NAMES-FILE CALLS MODE
#
# MODE: keepalive (one connection for all calls) or close (a new connection per
# call). Call i cycles through five methods with the names of NAMES-FILE (one
# per line, UTF-8). Prints "ok CALLS" and exits 0, or prints the first
# mismatch and exits 1.
require "xmlrpc/client"

url, names_file, calls, mode = ARGV
names = File.readlines(names_file, chomp: true, encoding: "UTF-8")
client = XMLRPC::Client.new2(url, nil, 20)
call = mode == "close" ? client.method(:call_async) : client.method(:call)
title = ""
calls.to_i.times do |i|
  name = "#{names[i % names.size]} ##{i}"
  got, expected =
    case i % 5
    when 0 then [call.call("get_message", name), "Hello #{name}, welcome to PolyScope!"]
    when 1
      title = name
      [call.call("set_title", name), name]
    when 2 then [call.call("get_title"), "#{title} (C++)"]
    when 3 then [call.call("isXmlrpcServerReachable"), 1]
    else [call.call("drive_GetPosition", 0, i % 6), [-20.0, 0.0]]
    end
  if got != expected
    puts "call #{i}: expected #{expected.inspect} got #{got.inspect}"
    exit 1
  end
end
puts "ok #{calls}"
