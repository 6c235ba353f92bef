-- wrk script of tests/deploy/swarm.sh: half the requests the sample, half a new text each, one request
-- a connection every 2 ms at most. At the end it prints one line: "result REQUESTS NOT-200 CONNECT READ
-- WRITE TIMEOUT", the last four wrk's socket errors. Given a file name after "--", each thread creates that
-- file at its first answer, so that the caller can wait until answers come.
local threads = {}
setup = function(thread)
  thread:set("id", #threads + 1)
  table.insert(threads, thread)
end
counter, bad = 0, 0  -- globals, which done() reads through thread:get
local first_answer_file
init = function(args)
  first_answer_file = args[1]
end
request = function()
  counter = counter + 1
  if counter % 2 == 0 then
    return wrk.format("GET", "/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A")
  end
  return wrk.format("GET", "/chart?chs=200x200&cht=qr&chl=swarm-" .. id .. "-" .. counter .. "-" .. os.time())
end
response = function(status)
  if first_answer_file then
    local file = io.open(first_answer_file, "w")
    if file then file:close() end
    first_answer_file = nil
  end
  if status ~= 200 then bad = bad + 1 end
end
delay = function() return 2 end
done = function(summary)
  local not200 = 0
  for _, thread in ipairs(threads) do not200 = not200 + thread:get("bad") end
  local e = summary.errors
  io.write(string.format("result %d %d %d %d %d %d\n", summary.requests, not200, e.connect, e.read, e.write, e.timeout))
end
