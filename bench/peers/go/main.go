// Command pendra-go-relay is the Pendra relay written in Go with
// gorilla/websocket: the same protocol and event log as pendra-server, in the
// usual Go shape. Each connection has a reader goroutine (which handles the
// control messages and relays frames) and a writer goroutine fed by a
// buffered channel; the room table sits behind one RWMutex.
//
//	pendra-go-relay [--port N]      (or PENDRA_PORT=N; default 9527)
package main

import (
	"bytes"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"net"
	"net/http"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"
	"unicode/utf8"

	"github.com/gorilla/websocket"
)

const (
	defaultPort = 9527
	maxMessage  = 64 << 20
	outboxDepth = 256
	healthText  = "Pendra relay OK"
)

// ---------------------------------------------------------------- event log

var stderrMu sync.Mutex

func logEvent(connID uint64, msg string) {
	line := "[" + time.Now().Format("2006-01-02 15:04:05") + "] #" +
		strconv.FormatUint(connID, 10) + " " + msg + "\n"
	stderrMu.Lock()
	os.Stderr.WriteString(line)
	stderrMu.Unlock()
}

func writeStderrLine(s string) {
	stderrMu.Lock()
	os.Stderr.WriteString(s + "\n")
	stderrMu.Unlock()
}

// ---------------------------------------------------------------- display

func maskRoom(code string) string {
	n := utf8.RuneCountInString(code)
	if n <= 2 {
		return code
	}
	r := []rune(code)
	return string(r[:2]) + strings.Repeat("*", n-2)
}

func shortIdentity(id []byte) string {
	return hex.EncodeToString(id[:4]) + "…"
}

func idList(ids []uint64, label func(uint64) string, sep string) string {
	sort.Slice(ids, func(i, j int) bool { return ids[i] < ids[j] })
	parts := make([]string, len(ids))
	for i, id := range ids {
		parts[i] = label(id)
	}
	return strings.Join(parts, sep)
}

// ---------------------------------------------------------------- rooms

type member struct {
	client   *client
	identity []byte // nil until announced
}

type room map[uint64]*member

// memberList must be called with the registry lock held.
func (r room) memberList() string {
	ids := make([]uint64, 0, len(r))
	for id := range r {
		ids = append(ids, id)
	}
	return "[" + idList(ids, func(id uint64) string {
		if m := r[id]; m.identity != nil {
			return "#" + strconv.FormatUint(id, 10) + ":" + shortIdentity(m.identity)
		}
		return "#" + strconv.FormatUint(id, 10) + ":身份未确认"
	}, " ") + "]"
}

type registry struct {
	mu    sync.RWMutex
	rooms map[string]room
}

var rooms = registry{rooms: make(map[string]room)}

// ---------------------------------------------------------------- messages

type outMsg struct {
	kind int // websocket.TextMessage or websocket.BinaryMessage
	data []byte
}

var (
	pongMsg      = jsonMsg(map[string]any{"action": "pong"})
	peerLeftMsg  = jsonMsg(map[string]any{"action": "peer_left"})
	roomErrorMsg = jsonMsg(map[string]any{"action": "error", "message": "房间号必须为4位数字"})
)

// jsonMsg encodes compactly; maps are written with their keys sorted.
func jsonMsg(v map[string]any) outMsg {
	b, err := json.Marshal(v)
	if err != nil {
		panic(err)
	}
	return outMsg{websocket.TextMessage, b}
}

type control struct {
	action, room, pub string
}

var errFormat = errors.New("format error")

func jsonString(raw json.RawMessage) (string, error) {
	if len(raw) == 0 || raw[0] != '"' {
		return "", errFormat
	}
	var s string
	err := json.Unmarshal(raw, &s)
	return s, err
}

// parseControl reads an object with string fields action, room and pub, or
// an array of up to three strings in that order.
func parseControl(text []byte) (control, error) {
	var c control
	trimmed := bytes.TrimLeft(text, " \t\r\n")
	if len(trimmed) > 0 && trimmed[0] == '[' {
		var arr []json.RawMessage
		if err := json.Unmarshal(text, &arr); err != nil || len(arr) < 1 || len(arr) > 3 {
			return c, errFormat
		}
		fields := []*string{&c.action, &c.room, &c.pub}
		for i, raw := range arr {
			s, err := jsonString(raw)
			if err != nil {
				return c, errFormat
			}
			*fields[i] = s
		}
		return c, nil
	}
	var obj map[string]json.RawMessage
	if err := json.Unmarshal(text, &obj); err != nil || obj == nil {
		return c, errFormat
	}
	raw, ok := obj["action"]
	if !ok {
		return c, errFormat
	}
	var err error
	if c.action, err = jsonString(raw); err != nil {
		return c, errFormat
	}
	if raw, ok := obj["room"]; ok {
		if c.room, err = jsonString(raw); err != nil {
			return c, errFormat
		}
	}
	if raw, ok := obj["pub"]; ok {
		if c.pub, err = jsonString(raw); err != nil {
			return c, errFormat
		}
	}
	return c, nil
}

func hexDigit(b byte) (byte, bool) {
	switch {
	case b >= '0' && b <= '9':
		return b - '0', true
	case b >= 'a' && b <= 'f':
		return b - 'a' + 10, true
	case b >= 'A' && b <= 'F':
		return b - 'A' + 10, true
	}
	return 0, false
}

// parseIdentity reads 32 pairs of hex digits; a pair may also be "+" and one
// digit.
func parseIdentity(s string) ([]byte, bool) {
	id := make([]byte, 32)
	for i := 0; i < 32; i++ {
		a, b := s[2*i], s[2*i+1]
		lo, ok := hexDigit(b)
		if !ok {
			return nil, false
		}
		if a == '+' {
			id[i] = lo
			continue
		}
		hi, ok := hexDigit(a)
		if !ok {
			return nil, false
		}
		id[i] = hi<<4 | lo
	}
	return id, true
}

func validRoomCode(code string) bool {
	if len(code) != 4 {
		return false
	}
	for i := 0; i < 4; i++ {
		if code[i] < '0' || code[i] > '9' {
			return false
		}
	}
	return true
}

// ---------------------------------------------------------------- connections

var nextConnID atomic.Uint64

type client struct {
	id   uint64
	conn *websocket.Conn
	send chan outMsg
	done chan struct{} // closed when the connection is over

	room                       string // "" until joined
	textMessages, keyFrames    uint64
	dataFrames, forwardedBytes uint64
}

// deliver queues a message for the client's writer. It waits while the queue
// is full and gives up once the connection is over.
func (c *client) deliver(m outMsg) {
	select {
	case c.send <- m:
	case <-c.done:
	}
}

func (c *client) writePump() {
	for {
		select {
		case m := <-c.send:
			if err := c.conn.WriteMessage(m.kind, m.data); err != nil {
				select {
				case <-c.done:
				default:
					logEvent(c.id, "写回网络失败，连接中断")
				}
				c.conn.Close()
				return
			}
		case <-c.done:
			return
		}
	}
}

func (c *client) readPump() {
	for {
		kind, data, err := c.conn.ReadMessage()
		if err != nil {
			var ce *websocket.CloseError
			// A dropped stream shows up as 1006, which no peer sends.
			if errors.As(err, &ce) && ce.Code != websocket.CloseAbnormalClosure {
				logEvent(c.id, "收到关闭请求")
			}
			return
		}
		switch kind {
		case websocket.TextMessage:
			// gorilla leaves UTF-8 checking to the application; a text
			// message that is not UTF-8 breaks the protocol.
			if !utf8.Valid(data) {
				c.conn.WriteControl(websocket.CloseMessage,
					websocket.FormatCloseMessage(websocket.CloseInvalidFramePayloadData, ""),
					time.Now().Add(time.Second))
				return
			}
			c.textMessages++
			c.handleText(data)
		case websocket.BinaryMessage:
			c.relayFrame(data)
		}
	}
}

func (c *client) handleText(text []byte) {
	msg, err := parseControl(text)
	if err != nil {
		logEvent(c.id, fmt.Sprintf("文本消息格式错误，已忽略 字节数=%d", len(text)))
		return
	}
	switch msg.action {
	case "join":
		c.join(msg.room)
	case "ping":
		c.deliver(pongMsg)
	case "announce":
		c.announce(msg.pub)
	default:
		logEvent(c.id, "未知指令="+msg.action+"，已忽略")
	}
}

func (c *client) join(raw string) {
	if c.room != "" {
		logEvent(c.id, "重复加入请求，已忽略")
		return
	}
	code := strings.TrimSpace(raw)
	if !validRoomCode(code) {
		logEvent(c.id, fmt.Sprintf("配对码格式错误，已拒绝 位数=%d", len(code)))
		c.deliver(roomErrorMsg)
		return
	}

	rooms.mu.Lock()
	r := rooms.rooms[code]
	if r == nil {
		r = make(room)
		rooms.rooms[code] = r
	}
	before := len(r)
	r[c.id] = &member{client: c}
	members := len(r)
	list := r.memberList()
	others := make([]*client, 0, members-1)
	for id, m := range r {
		if id != c.id {
			others = append(others, m.client)
		}
	}
	rooms.mu.Unlock()

	c.room = code
	creator, role := "加入者", "member"
	if before == 0 {
		creator, role = "创建者", "first"
	}
	logEvent(c.id, fmt.Sprintf("加入房间 房间=%s 身份=%s 成员数=%d 成员列表=%s", maskRoom(code), creator, members, list))
	c.deliver(jsonMsg(map[string]any{"action": "joined", "members": members, "role": role}))
	notice := jsonMsg(map[string]any{"action": "peer_joined", "members": members})
	for _, o := range others {
		o.deliver(notice)
	}
	logEvent(c.id, fmt.Sprintf("已通知 %d 台设备：新设备加入", len(others)))
}

func (c *client) announce(pub string) {
	if c.room == "" {
		logEvent(c.id, "身份登记请求未加入房间，已忽略")
		return
	}
	if len(pub) != 64 {
		logEvent(c.id, fmt.Sprintf("身份标识格式错误，已忽略 位数=%d", len(pub)))
		return
	}
	id, ok := parseIdentity(pub)
	if !ok {
		logEvent(c.id, "身份标识格式错误，已忽略 位数=64")
		return
	}
	rooms.mu.Lock()
	defer rooms.mu.Unlock()
	r := rooms.rooms[c.room]
	if r == nil {
		return
	}
	if m := r[c.id]; m != nil {
		note := ""
		if m.identity != nil && bytes.Equal(m.identity, id) {
			note = "（无变化）"
		}
		m.identity = id
		logEvent(c.id, "登记身份 房间="+maskRoom(c.room)+" 标识="+shortIdentity(id)+note)
	}
	logEvent(c.id, "当前成员 "+r.memberList())
}

var kindWord = map[byte]string{1: "密钥帧", 2: "广播数据帧", 3: "定向数据帧"}

func (c *client) relayFrame(frame []byte) {
	if c.room == "" {
		logEvent(c.id, "未加入房间时收到数据帧，已丢弃")
		return
	}
	c.forwardedBytes += uint64(len(frame))
	var kind byte
	if len(frame) > 0 {
		kind = frame[0]
	}
	if kind == 1 && len(frame) > 0 {
		c.keyFrames++
	} else {
		c.dataFrames++
	}
	var target []byte
	if kind == 3 && len(frame) >= 34 {
		target = frame[1:33]
	}

	// Pick the recipients under the read lock, deliver outside it.
	var recipients []*client
	unconfirmed := 0
	rooms.mu.RLock()
	r, exists := rooms.rooms[c.room]
	for id, m := range r {
		if id == c.id {
			continue
		}
		if target != nil {
			if m.identity == nil {
				unconfirmed++
			} else if !bytes.Equal(m.identity, target) {
				continue
			}
		}
		recipients = append(recipients, m.client)
	}
	rooms.mu.RUnlock()

	masked := maskRoom(c.room)
	if !exists {
		logEvent(c.id, "房间已不存在 房间="+masked)
	}
	// Recipients only read the frame, so they all share the one buffer.
	msg := outMsg{websocket.BinaryMessage, frame}
	ids := make([]uint64, len(recipients))
	for i, o := range recipients {
		o.deliver(msg)
		ids[i] = o.id
	}

	summary := "未转发给任何设备"
	if len(ids) > 0 {
		summary = fmt.Sprintf("转发给 %d 台设备（%s）", len(ids),
			idList(ids, func(id uint64) string { return "#" + strconv.FormatUint(id, 10) }, "、"))
	}
	if kind == 3 {
		label, suffix := "未知", ""
		if target != nil {
			label = shortIdentity(target)
		}
		if len(ids) == 0 {
			suffix = "，未找到目标设备"
		} else if unconfirmed > 0 {
			suffix = fmt.Sprintf("，其中 %d 台身份未确认", unconfirmed)
		}
		logEvent(c.id, fmt.Sprintf("定向数据帧 房间=%s 目标设备=%s 字节数=%d %s%s", masked, label, len(frame), summary, suffix))
		return
	}
	word, ok := kindWord[kind]
	if !ok || len(frame) == 0 {
		word = "未知数据帧"
	}
	logEvent(c.id, fmt.Sprintf("%s 房间=%s 字节数=%d %s", word, masked, len(frame), summary))
}

func (c *client) leave() {
	if c.room != "" {
		rooms.mu.Lock()
		r := rooms.rooms[c.room]
		var others []*client
		if r != nil {
			delete(r, c.id)
			if len(r) == 0 {
				delete(rooms.rooms, c.room)
			}
			for _, m := range r {
				others = append(others, m.client)
			}
		}
		rooms.mu.Unlock()
		if r != nil {
			suffix := " 房间已销毁"
			if len(others) > 0 {
				suffix = " 已通知其他设备"
				for _, o := range others {
					o.deliver(peerLeftMsg)
				}
			}
			logEvent(c.id, fmt.Sprintf("离开房间 房间=%s 剩余成员=%d%s", maskRoom(c.room), len(others), suffix))
		}
	}
	logEvent(c.id, fmt.Sprintf("连接关闭 文本消息=%d 密钥帧=%d 数据帧=%d 累计转发字节=%d",
		c.textMessages, c.keyFrames, c.dataFrames, c.forwardedBytes))
}

// ---------------------------------------------------------------- HTTP

var upgrader = websocket.Upgrader{
	CheckOrigin: func(*http.Request) bool { return true },
}

func serveWS(w http.ResponseWriter, r *http.Request) {
	conn, err := upgrader.Upgrade(w, r, nil)
	if err != nil {
		return // the upgrader has already answered
	}
	conn.SetReadLimit(maxMessage)
	c := &client{
		id:   nextConnID.Add(1),
		conn: conn,
		send: make(chan outMsg, outboxDepth),
		done: make(chan struct{}),
	}
	logEvent(c.id, "连接建立 来源="+conn.RemoteAddr().String())
	go c.writePump()
	c.readPump()
	c.leave()
	close(c.done)
	conn.Close()
}

func serveHealth(w http.ResponseWriter, r *http.Request) {
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	w.Write([]byte(healthText))
}

func routes() http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		var h http.HandlerFunc
		switch r.URL.Path {
		case "/":
			h = serveHealth
		case "/ws":
			h = serveWS
		default:
			w.WriteHeader(http.StatusNotFound)
			return
		}
		if r.Method != http.MethodGet && r.Method != http.MethodHead {
			w.Header().Set("Allow", "GET,HEAD")
			w.WriteHeader(http.StatusMethodNotAllowed)
			return
		}
		h(w, r)
	})
}

// ---------------------------------------------------------------- start-up

func resolvePort() uint16 {
	args := os.Args[1:]
	var candidate *string
	for i := 0; i < len(args); i++ {
		a := args[i]
		if strings.HasPrefix(a, "--port=") {
			v := a[len("--port="):]
			candidate = &v
			break
		}
		if a == "--port" || a == "-p" || a == "port" {
			candidate = nil
			if i+1 < len(args) {
				candidate = &args[i+1]
			}
			break
		}
		if candidate == nil && !strings.HasPrefix(a, "-") {
			candidate = &args[i]
		}
	}
	if candidate == nil {
		if v, ok := os.LookupEnv("PENDRA_PORT"); ok {
			candidate = &v
		}
	}
	if candidate == nil {
		return defaultPort
	}
	t := strings.TrimPrefix(strings.TrimSpace(*candidate), "+")
	n, err := strconv.ParseUint(t, 10, 16)
	if err == nil && n != 0 && !strings.HasPrefix(t, "+") && !strings.HasPrefix(t, "-") {
		return uint16(n)
	}
	writeStderrLine(fmt.Sprintf("端口参数无效：%s，已使用默认端口 9527", *candidate))
	return defaultPort
}

func main() {
	port := resolvePort()
	ln, err := net.Listen("tcp4", net.JoinHostPort("0.0.0.0", strconv.Itoa(int(port))))
	if err != nil {
		writeStderrLine(fmt.Sprintf("无法监听端口 %d：%v", port, err))
		writeStderrLine("该端口可能已被占用，可换一个端口启动，例如：pendra-server --port 9600")
		os.Exit(1)
	}
	fmt.Printf("Pendra 中继服务已启动：0.0.0.0:%d\n", port)
	if err := http.Serve(ln, routes()); err != nil {
		writeStderrLine("服务循环异常终止：" + err.Error())
		os.Exit(101)
	}
}
