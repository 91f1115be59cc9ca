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
# second: it loads as little as it can. The one call to the library is
# plain HTTP on a socket; modules needed only now and then are loaded when
# needed.
use v5.36;
use Cwd qw(abs_path);
use Getopt::Long qw(GetOptionsFromArray);
use Socket qw(AF_INET SOCK_STREAM inet_aton pack_sockaddr_in);

use constant CHUNKS_MAX => 64;
use constant LIB_TIMEOUT_S => 10;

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

sub parse_args (@argv) {
    my %o = (asset => [], meta => []);
    Getopt::Long::Configure(qw(no_ignore_case no_auto_abbrev no_bundling no_getopt_compat));
    local $SIG{__WARN__} = sub ($w) { chomp $w; usage($w) };
    GetOptionsFromArray(
        \@argv,
        'clip-in=i'     => \$o{clip_in},
        'clip-out=i'    => \$o{clip_out},
        'output-file=s' => \$o{output},
        'config-lib=s'  => \$o{lib},
        'config-path=s' => \$o{path},
        'clip-name=s'   => \$o{clip},
        'asset=s'       => $o{asset},
        'meta=s'        => $o{meta},
    ) or usage(undef);
    usage("unexpected argument [$argv[0]]") if @argv;
    my %required = ('output-file' => 'output', 'config-lib' => 'lib', 'config-path' => 'path', 'clip-name' => 'clip');
    for my $opt (sort keys %required) {
        usage("argument --$opt required") unless defined $o{ $required{$opt} };
    }
    return \%o;
}

# The elements inside an element of XML::Parser's tree: pairs of (tag,
# content), character data under the tag "0".
sub xml_children ($content) {
    my @c = @{$content}[ 1 .. $#{$content} ];
    my @out;
    push @out, [ splice(@c, 0, 2) ] while @c;
    return @out;
}

# Character data of an element as UTF-8 bytes, as the rest of the
# document is built.
sub xml_text ($content) {
    my $text = join('', map { $_->[1] } grep { $_->[0] eq '0' } xml_children($content));
    utf8::encode($text);
    return $text;
}

# One XML-RPC <value>: a struct becomes a hash, an array an array, every
# scalar type its text (an untyped value is a string).
sub xmlrpc_value ($content) {
    my ($typed) = grep { $_->[0] ne '0' } xml_children($content);
    return xml_text($content) unless $typed;
    my ($type, $body) = @$typed;
    if ($type eq 'struct') {
        my %h;
        for my $m (grep { $_->[0] eq 'member' } xml_children($body)) {
            my %part = map { $_->[0] => $_->[1] } grep { $_->[0] ne '0' } xml_children($m->[1]);
            $h{ xml_text($part{name}) } = xmlrpc_value($part{value}) if $part{name} && $part{value};
        }
        return \%h;
    }
    if ($type eq 'array') {
        my ($data) = grep { $_->[0] eq 'data' } xml_children($body);
        return [] unless $data;
        return [ map { xmlrpc_value($_->[1]) } grep { $_->[0] eq 'value' } xml_children($data->[1]) ];
    }
    return xml_text($body);
}

# POSTs an XML-RPC request to http://<endpoint>/RPC2 and returns (body)
# or (undef, error text). Plain HTTP/1.0 on a socket: the builder runs
# once per cue, and loading a general client (LWP and DateTime through
# RPC::XML, or HTTP::Tiny's socket classes) took most of each run.
sub http_post ($endpoint, $body) {
    my ($host, $port) = $endpoint =~ /\A(.+):(\d+)\z/ or return (undef, "bad endpoint [$endpoint]");
    my $request = "POST /RPC2 HTTP/1.0\r\nHost: $endpoint\r\nUser-Agent: VantrelLibTemplateBuilder\r\n"
        . "Content-Type: text/xml\r\nContent-Length: " . length($body) . "\r\nConnection: close\r\n\r\n$body";
    my $reply = '';
    my $ok = eval {
        local $SIG{ALRM} = sub { die "no answer within ${\LIB_TIMEOUT_S} s\n" };
        local $SIG{PIPE} = 'IGNORE';    # a library gone away is a failed write, not our end
        alarm(LIB_TIMEOUT_S);
        my $addr = inet_aton($host) or die "unknown host [$host]\n";
        socket(my $sock, AF_INET, SOCK_STREAM, 0) or die "socket: $!\n";
        connect($sock, pack_sockaddr_in($port, $addr)) or die "connect: $!\n";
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
    require XML::Parser;    # only library clips ask: live sources never load it
    # A reply has no business naming outside entities: none is fetched.
    my $parser = XML::Parser->new(Style => 'Tree', Handlers => { ExternEnt => sub { die "external entity refused\n" } });
    my $tree = eval { $parser->parse($content) };
    return (undef, "bad reply: " . ($@ =~ s/\A\s+|\s+\z//gr =~ s/\s+/ /gr)) unless $tree && $tree->[0] eq 'methodResponse';
    my %top = map { $_->[0] => $_->[1] } grep { $_->[0] ne '0' } xml_children($tree->[1]);
    if ($top{fault}) {
        my ($v) = grep { $_->[0] eq 'value' } xml_children($top{fault});
        my $f = $v ? xmlrpc_value($v->[1]) : {};
        $f = {} unless ref $f eq 'HASH';
        return (undef, sprintf('fault: %s (%d)', $f->{faultString} // '', $f->{faultCode} // 0));
    }
    my ($param) = $top{params} ? grep { $_->[0] eq 'param' } xml_children($top{params}) : ();
    my ($v) = $param ? grep { $_->[0] eq 'value' } xml_children($param->[1]) : ();
    return (undef, 'reply without a value') unless $v;
    return (xmlrpc_value($v->[1]));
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
    my ($real, $store) = (abs_path($dir), abs_path($o->{path}));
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
