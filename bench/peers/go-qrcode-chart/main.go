// Tilemint's load-benchmark peer: GET (or HEAD) /chart?chs=WxH&cht=qr&chld=L[|MARGIN]&chl=TEXT answered
// with a PNG from Debian's github.com/skip2/go-qrcode: square, W pixels a side, with that library's own
// quiet zone of 4 modules (a margin in chld is checked, not used). W and H are 1 to 1000. Errors are
// 400 or 405 with a line of text. HOST and PORT set the address (127.0.0.1:18081).
package main

import (
	"log"
	"net/http"
	"net/url"
	"os"
	"regexp"
	"strconv"

	qrcode "github.com/skip2/go-qrcode"
)

var (
	chartSize = regexp.MustCompile(`^([0-9]{1,4})x([0-9]{1,4})$`)
	levelOf   = map[byte]qrcode.RecoveryLevel{'L': qrcode.Low, 'M': qrcode.Medium, 'Q': qrcode.High, 'H': qrcode.Highest}
)

func answerText(w http.ResponseWriter, status int, text string) {
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	w.WriteHeader(status)
	w.Write([]byte(text + "\n"))
}

// readChart gives the text, level and width asked for, or a message saying what is wrong.
func readChart(q url.Values) (string, qrcode.RecoveryLevel, int, string) {
	if q.Get("cht") != "qr" {
		return "", 0, 0, "cht must be qr"
	}
	size := chartSize.FindStringSubmatch(q.Get("chs"))
	if size == nil {
		return "", 0, 0, "chs must be WxH"
	}
	width, _ := strconv.Atoi(size[1])
	height, _ := strconv.Atoi(size[2])
	if width < 1 || width > 1000 || height < 1 || height > 1000 {
		return "", 0, 0, "chs out of range 1..1000"
	}
	text := q.Get("chl")
	if text == "" {
		return "", 0, 0, "chl required"
	}
	chld := q.Get("chld")
	if chld == "" {
		chld = "L"
	}
	level, known := levelOf[chld[0]]
	if !known {
		return "", 0, 0, "chld level must be L, M, Q or H"
	}
	if margin := chld[1:]; margin != "" {
		n, err := strconv.Atoi(margin[1:])
		if margin[0] != '|' || err != nil || n < 0 || n > 100 {
			return "", 0, 0, "chld margin must be |0 to |100"
		}
	}
	return text, level, width, ""
}

func chart(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodGet && r.Method != http.MethodHead {
		w.Header().Set("Allow", "GET, HEAD")
		answerText(w, http.StatusMethodNotAllowed, "only GET and HEAD are answered")
		return
	}
	q, err := url.ParseQuery(r.URL.RawQuery)
	if err != nil {
		answerText(w, http.StatusBadRequest, "bad query: "+err.Error())
		return
	}
	text, level, width, problem := readChart(q)
	if problem != "" {
		answerText(w, http.StatusBadRequest, problem)
		return
	}
	png, err := qrcode.Encode(text, level, width)
	if err != nil {
		answerText(w, http.StatusBadRequest, "encode error: "+err.Error())
		return
	}
	w.Header().Set("Content-Type", "image/png")
	w.Header().Set("Content-Length", strconv.Itoa(len(png)))
	if r.Method == http.MethodGet {
		w.Write(png)
	}
}

func main() {
	host, port := os.Getenv("HOST"), os.Getenv("PORT")
	if host == "" {
		host = "127.0.0.1"
	}
	if port == "" {
		port = "18081"
	}
	http.HandleFunc("/chart", chart)
	address := host + ":" + port
	log.Printf("listening on http://%s/chart (pid %d)", address, os.Getpid())
	log.Fatal(http.ListenAndServe(address, nil))
}
