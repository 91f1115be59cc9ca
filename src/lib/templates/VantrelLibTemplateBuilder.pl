#!/usr/bin/perl
# VantrelLibTemplateBuilder: turns a media clip and templates of the
# template store into one MLT XML document for the playout engine.
#
# The library runs it with an empty environment and waits for it; the
# engine loads the document it writes. Exit status: 0 when the document was
# written whole, 1 when it could not be built, 2 for bad arguments.
#
# Layout of the document: the XML declaration, the cache hint line the
# engine reads, a producer "clip", and a tractor "main" holding the clip on
# track 0. Each template ("asset") becomes a watermark filter on the
# tractor whose resource is the template's own MLT document: the filter
# runs for exactly the tractor's frames, so the document is exactly as long
# as the clip whatever the clip's length and the engine's frame rate.
#
# It runs once for every cue a channel sends, and a channel may cue every
# second: it loads as little as it can. Perl's own start takes a few
# milliseconds, and every module loaded about as long again (Carp alone,
# which nearly every module pulls in, costs as much as Perl's start). So
# it parses its few options itself, reaches the library with plain HTTP on
# Perl's built-in socket calls, reads the library's XML-RPC reply with the
# small reader below, and loads Cwd and Encode only when an asset or a
# name beyond ASCII asks for them.
use v5.36;

sub CHUNKS_MAX :prototype()    { 64 }
sub LIB_TIMEOUT_S :prototype() { 10 }

# Linux's values, as Socket would give them.
sub AF_INET :prototype()     { 2 }
sub SOCK_STREAM :prototype() { 1 }

sub usage ($msg) {
    print STDERR "VantrelLibTemplateBuilder: $msg\n" if defined $msg;
    print STDERR <<'EOT';
Usage: VantrelLibTemplateBuilder.pl [--clip-in N] [--clip-out N]
         --output-file PATH --config-lib HOST:PORT --config-path DIR
         --clip-name NAME [--asset TEMPLATE]... [--meta NAME=VALUE]...
  --clip-in, --clip-out  first and last frame of the clip
  --output-file          the document to write
  --config-lib           the library's XML-RPC endpoint
  --config-path          the template store
  --clip-name            a library item, or "#" and a live source
  --asset                a template to put over the clip, in order
  --meta                 a value for the <NAME/> placeholders
EOT
    exit 2;
}

# Valid UTF-8 without control characters, so a value can neither break
# the document's encoding nor its structure once escaped.
sub clean_text ($s) {
    return $s =~ s/[\x00-\x1F\x7F]//gr if $s !~ /[^\x00-\x7F]/;    # ASCII: no decoding to do
    require Encode;    # loaded only when needed: every module costs each cue its time
    my $t = Encode::decode('UTF-8', $s);    # invalid bytes become U+FFFD
    $t =~ s/[\x00-\x1F\x7F]//g;
    return Encode::encode('UTF-8', $t);
}

sub xml_escape ($s) {
    $s =~ s/&/&amp;/g;
    $s =~ s/</&lt;/g;
    $s =~ s/>/&gt;/g;
    $s =~ s/"/&quot;/g;
    $s =~ s/'/&apos;/g;
    return $s;
}

# Same rule as the library's template names: no way out of the store.
sub template_name_ok ($name) {
    return 0 if $name eq '' || $name =~ m{^/} || index($name, '..') >= 0;
    return 0 if grep { $_ eq '.' } split m{/}, $name, -1;
    return 1;
}

sub read_file ($path) {
    open(my $fh, '<:raw', $path) or return undef;
    local $/;
    my $data = <$fh>;
    close($fh);
    return $data // '';
}

# The template's chunks "00".."63" up to the first missing one.
sub read_template ($dir) {
    my $text = '';
    for my $n (0 .. CHUNKS_MAX - 1) {
        my $path = sprintf('%s/%.2d', $dir, $n);
        last unless -f $path;
        my $chunk = read_file($path);
        last unless defined $chunk;
        $text .= $chunk;
    }
    return $text;
}

# The options, each "--name value" or "--name=value"; the library gives
# every option once, but a repeated one takes its last value, as --asset
# and --meta add one more each.
sub parse_args (@argv) {
    my %o = (asset => [], meta => []);
    my %key = ('clip-in' => 'clip_in', 'clip-out' => 'clip_out', 'output-file' => 'output', 'config-lib' => 'lib',
               'config-path' => 'path', 'clip-name' => 'clip', 'asset' => 'asset', 'meta' => 'meta');
    while (@argv) {
        my $arg = shift @argv;
        last if $arg eq '--';
        usage("unexpected argument [$arg]") unless $arg =~ /\A--([a-z-]+)(?:=(.*))?\z/s;
        my ($name, $value) = ($1, $2);
        my $k = $key{$name} or usage("Unknown option: $name");
        unless (defined $value) {
            usage("Option $name requires an argument") unless @argv;
            $value = shift @argv;
        }
        if (ref $o{$k}) {
            push @{ $o{$k} }, $value;
            next;
        }
        usage("Value \"$value\" invalid for option $name (number expected)")
            if $k =~ /\Aclip_/ && $value !~ /\A[+-]?\d+\z/;
        $o{$k} = $value;
    }
    usage("unexpected argument [$argv[0]]") if @argv;
    my %required = ('output-file' => 'output', 'config-lib' => 'lib', 'config-path' => 'path', 'clip-name' => 'clip');
    for my $opt (sort keys %required) {
        usage("argument --$opt required") unless defined $o{ $required{$opt} };
    }
    return \%o;
}

my %XML_ENTITY = (lt => '<', gt => '>', amp => '&', quot => '"', apos => "'");

# A character reference as UTF-8 bytes, as the rest of the reply is kept.
sub xml_char ($n) {
    die "bad character reference &#$n;\n" if $n == 0 || $n > 0x10FFFF || ($n >= 0xD800 && $n <= 0xDFFF);
    my $c = chr($n);
    utf8::encode($c);
    return $c;
}

sub xml_unescape ($s) {
    $s =~ s{&(?:(lt|gt|amp|quot|apos)|#([0-9]{1,7})|#x([0-9A-Fa-f]{1,6}));|(&)}{
        defined $1 ? $XML_ENTITY{$1} : defined $4 ? die("bad reference\n") : xml_char(defined $2 ? $2 : hex $3)
    }ge;
    return $s;
}

# The reader of the library's replies: an XML-RPC reply is elements
# without attributes and character data, with the five named references
# and numeric ones. Anything else (a document type, entity declarations,
# comments, CDATA, processing instructions) is refused, so a reply can
# name no outside entity. Each element is {tag, kids (its elements),
# text (its character data, UTF-8 bytes)}; the root element is returned,
# or the reader dies with what was wrong.
sub xml_tree ($xml) {
    die "not UTF-8\n" unless utf8::decode(my $check = $xml);
    $xml =~ s/\A(?:\xEF\xBB\xBF)?\s*<\?xml\s[^>]*\?>//;
    my $root = { tag => '', kids => [], text => '' };
    my @open = ($root);
    while ($xml =~ /\G(?:<(\/?)([A-Za-z_][\w.:\-]*)\s*(\/?)>|([^<]+)|(<))/gc) {
        die "markup not allowed at byte " . (pos($xml) - 1) . "\n" if defined $5;
        if (defined $4) {
            $open[-1]{text} .= xml_unescape($4);
            next;
        }
        my ($close, $tag, $empty) = ($1, $2, $3);
        if ($close) {
            die "mismatched </$tag>\n" if $empty || @open < 2 || $open[-1]{tag} ne $tag;
            pop @open;
            next;
        }
        my $node = { tag => $tag, kids => [], text => '' };
        push @{ $open[-1]{kids} }, $node;
        push @open, $node unless $empty;
    }
    die "unclosed <$open[-1]{tag}>\n" if @open > 1;
    die "not one root element\n" unless @{ $root->{kids} } == 1 && $root->{text} !~ /\S/;
    return $root->{kids}[0];
}

sub xml_kids ($node, $tag) {
    return grep { $_->{tag} eq $tag } @{ $node->{kids} };
}

# One XML-RPC <value>: a struct becomes a hash, an array an array, every
# scalar type its text (an untyped value is a string).
sub xmlrpc_value ($value) {
    my ($typed) = @{ $value->{kids} };
    return $value->{text} unless $typed;
    if ($typed->{tag} eq 'struct') {
        my %h;
        for my $m (xml_kids($typed, 'member')) {
            my ($name) = xml_kids($m, 'name');
            my ($v) = xml_kids($m, 'value');
            $h{ $name->{text} } = xmlrpc_value($v) if $name && $v;
        }
        return \%h;
    }
    if ($typed->{tag} eq 'array') {
        my ($data) = xml_kids($typed, 'data');
        return [] unless $data;
        return [ map { xmlrpc_value($_) } xml_kids($data, 'value') ];
    }
    return $typed->{text};
}

# POSTs an XML-RPC request to http://<endpoint>/RPC2 and returns (body)
# or (undef, error text). Plain HTTP/1.0 on a socket: the builder runs
# once per cue, and loading a general client (LWP and DateTime through
# RPC::XML, or HTTP::Tiny's socket classes) took most of each run.
# The host is a name or a dotted address, looked up by the built-in
# gethostbyname; the address is a struct sockaddr_in packed by hand.
sub http_post ($endpoint, $body) {
    my ($host, $port) = $endpoint =~ /\A(.+):(\d+)\z/ or return (undef, "bad endpoint [$endpoint]");
    my $request = "POST /RPC2 HTTP/1.0\r\nHost: $endpoint\r\nUser-Agent: VantrelLibTemplateBuilder\r\n"
        . "Content-Type: text/xml\r\nContent-Length: " . length($body) . "\r\nConnection: close\r\n\r\n$body";
    my $reply = '';
    my $ok = eval {
        local $SIG{ALRM} = sub { die "no answer within ${\LIB_TIMEOUT_S} s\n" };
        local $SIG{PIPE} = 'IGNORE';    # a library gone away is a failed write, not our end
        alarm(LIB_TIMEOUT_S);
        my $addr = gethostbyname($host);
        die "unknown host [$host]\n" unless defined $addr && length $addr == 4;
        die "bad port [$port]\n" if $port > 65535;
        socket(my $sock, AF_INET, SOCK_STREAM, 0) or die "socket: $!\n";
        connect($sock, pack('S n a4 x8', AF_INET, $port, $addr)) or die "connect: $!\n";
        for (my $done = 0; $done < length $request;) {
            my $n = syswrite($sock, $request, length($request) - $done, $done);
            die "write: $!\n" unless defined $n;
            $done += $n;
        }
        # To the end of the stream, or the end of the announced body.
        while (1) {
            my $n = sysread($sock, $reply, 65536, length $reply);
            die "read: $!\n" unless defined $n;
            last if $n == 0;
            my $head_end = index($reply, "\r\n\r\n");
            last if $head_end >= 0 && substr($reply, 0, $head_end) =~ /^Content-Length:[ \t]*(\d+)/mi
                && length($reply) >= $head_end + 4 + $1;
        }
        close($sock);
        alarm(0);
        1;
    };
    alarm(0);
    return (undef, $@ =~ s/\s+\z//r) unless $ok;
    my ($head, $content) = split /\r?\n\r?\n/, $reply, 2;
    my ($status) = $head =~ m{\AHTTP/\d\.\d[ \t]+(\d{3})};
    return (undef, 'no HTTP reply') unless defined $status && defined $content;
    return (undef, "HTTP status $status") unless $status eq '200';
    $content = substr($content, 0, $1) if $head =~ /^Content-Length:[ \t]*(\d+)/mi && $1 < length $content;
    return ($content);
}

# Calls one library method with string arguments. Returns (value) or
# (undef, error text).
sub lib_call ($endpoint, $method, @args) {
    my $body = qq{<?xml version="1.0" encoding="UTF-8"?>\n<methodCall><methodName>$method</methodName><params>};
    $body .= '<param><value><string>' . xml_escape($_) . '</string></value></param>' for @args;
    $body .= "</params></methodCall>\n";
    my ($content, $err) = http_post($endpoint, $body);
    return (undef, $err) unless defined $content;
    my $reply = eval { xml_tree($content) };
    return (undef, "bad reply: " . ($@ =~ s/\A\s+|\s+\z//gr =~ s/\s+/ /gr)) unless $reply;
    return (undef, "bad reply: no methodResponse") unless $reply->{tag} eq 'methodResponse';
    my ($fault) = xml_kids($reply, 'fault');
    if ($fault) {
        my ($v) = xml_kids($fault, 'value');
        my $f = $v ? xmlrpc_value($v) : {};
        $f = {} unless ref $f eq 'HASH';
        return (undef, sprintf('fault: %s (%d)', $f->{faultString} // '', $f->{faultCode} // 0));
    }
    my ($params) = xml_kids($reply, 'params');
    my ($param) = $params ? xml_kids($params, 'param') : ();
    my ($v) = $param ? xml_kids($param, 'value') : ();
    return (undef, 'reply without a value') unless $v;
    return (xmlrpc_value($v));
}

# The clip's resource and, for library items, the cache hint line.
sub resolve_clip ($o) {
    my $clip = $o->{clip};
    return (substr($clip, 1), undef) if substr($clip, 0, 1) eq '#';    # a live source

    my ($r, $err) = lib_call($o->{lib}, 'VantrelLib.LibBasenameItem', $clip);
    if (!defined $r) {
        print STDERR "VantrelLibTemplateBuilder: VantrelLib.LibBasenameItem($clip) failed: $err\n";
        exit 1;
    }
    if (ref $r ne 'HASH' || !defined $r->{result}) {
        print STDERR "VantrelLibTemplateBuilder: VantrelLib.LibBasenameItem($clip) gave no result\n";
        exit 1;
    }
    return ($clip, undef) if $r->{result} < 0;    # not a library item: the name is the resource

    my ($id, $value, $cache) = ($r->{cache_shm_id} // -1, $r->{value} // '', $r->{cache} // '');
    my $hint;
    # A comment cannot hold "--", and the engine reads each field up to the
    # next double quote: such values get no hint line.
    unless (grep { index($_, '--') >= 0 || /["\n\r]/ } ($id, $value, $cache)) {
        $hint = qq{<!-- cache_shm_id="$id" value="$value" cache="$cache" -->};
    }
    return ($value, $hint);
}

# One template as the inner MLT document of its watermark filter, or undef
# (with a warning) when it cannot be used.
sub asset_document ($o, $n, $name, $metas) {
    unless (template_name_ok($name)) {
        print STDERR "VantrelLibTemplateBuilder: asset [$name] refused, skipped\n";
        return undef;
    }
    my $dir = "$o->{path}/$name";
    unless (-d $dir) {
        print STDERR "VantrelLibTemplateBuilder: asset [$name] not found, skipped\n";
        return undef;
    }
    # A link inside the store may point anywhere: only what lies in it is read.
    require Cwd;
    my ($real, $store) = (Cwd::abs_path($dir), Cwd::abs_path($o->{path}));
    unless (defined $real && defined $store && ($store eq '/' || index("$real/", "$store/") == 0)) {
        print STDERR "VantrelLibTemplateBuilder: asset [$name] lies outside the template store, skipped\n";
        return undef;
    }
    my $text = read_template($dir);
    $text =~ s/^\s*<\?xml[^>]*\?>//;
    $text =~ s{^\s*<mlt\b[^>]*>(.*)</mlt>\s*$}{$1}s;
    if ($text !~ /\S/) {
        print STDERR "VantrelLibTemplateBuilder: asset [$name] is empty, skipped\n";
        return undef;
    }
    # Each asset's ids get their own prefix, so assets never collide.
    $text =~ s/\b(id|producer)=(["'])(.*?)\2/$1=$2a$n.$3$2/gs;
    unless ($text =~ /\bid=(["'])a\Q$n\E\.layer\1/) {
        print STDERR "VantrelLibTemplateBuilder: asset [$name] has no element \"layer\", skipped\n";
        return undef;
    }
    $text =~ s{<([A-Za-z0-9_.\-]+)/>}{$metas->{$1} // ''}ge;
    my $root = xml_escape(clean_text($dir));
    return qq{<mlt LC_NUMERIC="C" root="$root" producer="a$n.layer">$text</mlt>};
}

# "service:argument" (a live source such as "decklink:0" or "color:blue")
# names its MLT service apart: MLT copies the resource property onto the
# producer it made, and the service would then read "color:blue" as its
# argument. URLs and paths stay whole resources.
sub clip_properties ($resource) {
    return (['mlt_service', $1], ['resource', $2]) if $resource =~ m{^([A-Za-z][A-Za-z0-9_.+-]*):(?!//)(.*)\z}s;
    return (['resource', $resource]);
}

sub cdata ($s) {
    $s =~ s/]]>/]]]]><![CDATA[>/g;
    return "<![CDATA[$s]]>";
}

sub build_document ($o) {
    my ($resource, $hint) = resolve_clip($o);
    my %metas;
    for my $m (@{ $o->{meta} }) {
        my ($k, $v) = split /=/, $m, 2;
        $metas{$k} = xml_escape(clean_text($v // ''));
    }

    my $doc = qq{<?xml version="1.0" encoding="utf-8"?>\n};
    $doc .= "$hint\n" if defined $hint;
    # An empty root: MLT would otherwise put the document's directory in
    # front of every resource, the filters' "xml-string:" ones included.
    # Every resource here is absolute or a service name.
    $doc .= qq{<mlt LC_NUMERIC="C" root="" producer="main">\n};
    my $cut = '';
    $cut .= qq{ in="$o->{clip_in}"}   if $o->{clip_in};
    $cut .= qq{ out="$o->{clip_out}"} if $o->{clip_out};
    $doc .= qq{  <producer id="clip"$cut>\n};
    for my $p (clip_properties(clean_text($resource))) {
        $doc .= sprintf(qq{    <property name="%s">%s</property>\n}, $p->[0], xml_escape($p->[1]));
    }
    $doc .= qq{    <property name="audio_index">all</property>\n};
    $doc .= qq{  </producer>\n};
    $doc .= qq{  <tractor id="main">\n    <multitrack>\n      <track producer="clip"/>\n    </multitrack>\n};
    my $n = 0;
    for my $name (@{ $o->{asset} }) {
        $n++;
        my $inner = asset_document($o, $n, $name, \%metas);
        next unless defined $inner;
        $doc .= qq{    <filter id="a$n" mlt_service="watermark">\n};
        $doc .= sprintf(qq{      <property name="resource">%s</property>\n}, cdata("xml-string:$inner"));
        $doc .= qq{    </filter>\n};
    }
    $doc .= qq{  </tractor>\n</mlt>\n};
    return $doc;
}

sub write_document ($path, $doc) {
    my $fh;
    unless (open($fh, '>:raw', $path)) {
        print STDERR "VantrelLibTemplateBuilder: cannot open [$path]: $!\n";
        exit 1;
    }
    unless ((print {$fh} $doc) && close($fh)) {
        print STDERR "VantrelLibTemplateBuilder: cannot write [$path]: $!\n";
        exit 1;
    }
}

my $opts = parse_args(@ARGV);
write_document($opts->{output}, build_document($opts));
exit 0;
