-- wrk script for rss-flat.sh: cycles through good, large, refused and unknown requests.
local big = {}
for i = 0, 999 do big[#big + 1] = string.char(97 + i % 26) end
local paths = {
  "/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A",
  "/chart?chs=300x200&cht=qr&chld=M%7C2&chl=%E6%97%A5%E6%9C%AC+%F0%9F%98%80",
  "/chart?chs=120x120&cht=qr&chld=H&choe=Shift_JIS&chl=%E6%97%A5%E6%9C%AC",
  "/chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A",
  "/chart?chs=999x999&cht=qr&chld=L&chl=" .. table.concat(big),
  "/chart?chs=300x300&cht=qr&chld=Z&chl=bad",
  "/chart?chs=20x20&cht=qr&chl=too+small",
  "/nowhere",
}
local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end