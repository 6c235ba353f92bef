// Tilemint's load-benchmark peer: GET /chart?chs=WxH&cht=qr&chld=L[|MARGIN]&chl=TEXT answered with a PNG
// from the npm "qrcode" package, square, min(W, H) pixels a side, with a quiet zone of MARGIN modules
// (4 when not given). Errors are 400 or 404 with a line of text. HOST and PORT set the address.
'use strict';
const http = require('http');
const QRCode = require('qrcode');

const host = process.env.HOST || '127.0.0.1';
const port = Number(process.env.PORT || 18080);

function answerText(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end(text + '\n');
}

// The request's parameters as { text, level, margin, width }, or a string saying what is wrong.
function readChart(query) {
  if (query.get('cht') !== 'qr') return 'cht must be qr';
  const size = /^(\d+)x(\d+)$/.exec(query.get('chs') || '');
  if (!size) return 'chs must be WxH';
  const width = Math.min(Number(size[1]), Number(size[2]));
  if (width < 1 || width > 4096) return 'chs out of range';
  const text = query.get('chl');
  if (!text) return 'chl required';
  const [level = 'L', marginText = ''] = (query.get('chld') || 'L').split('|');
  const upper = (level || 'L').toUpperCase();
  if (!['L', 'M', 'Q', 'H'].includes(upper)) return 'chld level must be L, M, Q or H';
  const margin = marginText === '' ? 4 : Number(marginText);
  if (!Number.isInteger(margin) || margin < 0 || margin > 100) return 'bad margin';
  return { text, level: upper, margin, width };
}

const server = http.createServer(async (req, res) => {
  let url;
  try {
    url = new URL(req.url, 'http://peer');
  } catch {
    return answerText(res, 400, 'bad url');
  }
  if (req.method !== 'GET' || url.pathname !== '/chart') return answerText(res, 404, 'not found');
  const chart = readChart(url.searchParams);
  if (typeof chart === 'string') return answerText(res, 400, chart);
  try {
    const png = await QRCode.toBuffer(chart.text, {
      type: 'png', errorCorrectionLevel: chart.level, margin: chart.margin, width: chart.width });
    res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': png.length });
    res.end(png);
  } catch (error) {
    answerText(res, 400, 'encode error: ' + error.message);
  }
});

server.listen(port, host, () => console.log(`listening on http://${host}:${port}/chart (pid ${process.pid})`));
process.on('SIGTERM', () => server.close(() => process.exit(0)));
