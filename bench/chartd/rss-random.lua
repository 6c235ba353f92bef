-- wrk script for rss-flat.sh (MIX=random): every request a new random text, so that once the cache is
-- full each answer stored pushes an older one out.
local alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
local sizes = { "300x300", "200x200", "500x500" }
local counter = 0
init = function(args)
  math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16) % 100000)
end
request = function()
  counter = counter + 1
  local chars = {}
  for i = 1, 24 do
    local k = math.random(#alphabet)
    chars[i] = alphabet:sub(k, k)
  end
  local path = "/chart?chs=" .. sizes[counter % #sizes + 1] .. "&cht=qr&chld=M&chl=" .. table.concat(chars) .. counter
  return wrk.format("GET", path)
end
