"""Fixtures of the converter tool tests, written from the formats' descriptions."""

K_TOOL_LINE = ("10:00:00:00\tF\t00:00:04:00\t00:00:07:24\t00:00:04:00\tK\t/ZORVETV/CLIP\tNews\t+ZORVETV_LOWER\t\t\t"
               "chyro_event_id\\t42\\nDTMF\\t12@29\\nin@ZORVETV_LOWER#0\\t50\\nout@ZORVETV_LOWER#0\\t150\\n"
               "default@ZORVETV_LOWER#0\\tA ; B\\ndefault_0@ZORVETV_LOWER#0\\tA\\ndefault_1@ZORVETV_LOWER#0\\tB\t\t\t*")
L_LINE = ("10:30:00:12\tF\t00:00:10:00\t\t01:15:30:12\tK\t/commercials/AB123#\tEvening News _ More\tLOGO+TICKER\t\t"
          "SID42\t\t\t\t*")
C_LINE = ("00:30:00:12\tF\t00:00:00:00\t\t00:28:00:00\tB\t/news2300.mxf\tNEWS2300\tLOGO\t\t\t"
          "Reconciliation_Key\\tRK-77\t\t\t*")
E_LINE = ("20:45:00:00\tF\t00:00:00:00\t01:30:00:00\t01:30:00:00\tP\t/assets/tarvix/epg_bg.mov\tLe Journal\ttarvix\t\t\t"
          "TX_DAY\\tMERCREDI 1 MAI\\nSTART_TIME\\t20:45\\nDURATION\\t01:30\\nEVENEMENT_COMPL\\tLive\\n"
          "TITRE\\tLe Journal\t\t\t")


def chyro_k(version="1.9"):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<chyro_playlist version="%s">\n'
            '  <schedule id="42" startmode="CLOCK" startdate="1714521600" starttime="900000" type="media"'
            ' timescale="25">\n'
            '    <program>News</program>\n    <DTMF>12</DTMF>\n    <category>COMMERCIAL</category>\n'
            '    <file>\n      <path>/ignored/</path>\n      <name>CLIP</name>\n'
            '      <timecode tcin="100" tcout="200" duration="100"/>\n    </file>\n'
            '    <events>\n      <event starttime="150" endtime="250" template="LOWER">\n'
            '        <text><line>A ; B</line></text>\n      </event>\n    </events>\n'
            '  </schedule>\n</chyro_playlist>\n' % version)


CATEGORY2TYPE = "K COMMERCIAL\nP *\n"
TYPES_MAP = "# types\nK 1000000000000000 /commercials\n"
LAYERS_MAP = "1 1 LOGO\n2 2 TICKER\n"


def at_columns(fields, length):
    """A line of length bytes, its LF included, with each text at its column."""
    line = [" "] * (length - 1)
    for col, text in fields:
        line[col:col + len(text)] = list(text)
    return "".join(line[:length - 1]) + "\n"


L_FIELDS = [(1, "10300012"), (16, "F"), (33, "Evening News & More"), (55, "K"), (81, "00001000"), (110, "AB123"),
            (158, "0753012"), (169, "SID42"), (243, "-2--------------")]


def landscape_l(start_mode="F"):
    fields = [(c, start_mode if c == 16 else t) for c, t in L_FIELDS]
    return at_columns(fields, 280) + at_columns(fields, 273)


C_HEADER = ("StartMode;Date;StartTime;VideoId;FileName;Reconciliation Key;Duration;Format;TcIn;EvsCount;Type_1;"
            "Scenario_1;offset_1;Dura_Sce_1;ExtParams_1;Type_2;Scenario_2;offset_2;Dura_Sce_2;ExtParams_2")
C_ROW = ("Clock;31/12/2023;23:30:00:12;NEWS2300;news2300.mxf;RK-77;00:28:00:00;16:9;00:00:00:00;1;B;LOGO;"
         "00:00:00:00;00:00:00:00;;2;;;;")
CSV_C = C_HEADER + "\r\n" + C_ROW + "\r\n"


def epg(body):
    return "<EPG>" + body + "</EPG>"


E_PROGRAM = ("<PROGRAM><START_TIME>20:45</START_TIME><DURATION>01:30</DURATION>"
             "<EVENEMENT_COMPL>Live</EVENEMENT_COMPL><TITRE>Le Journal</TITRE></PROGRAM>")
EPG_E = epg("<BROADCAST_DAY><TX_DAY>2024-05-01</TX_DAY>" + E_PROGRAM + "</BROADCAST_DAY>")


def bxf_event(content, *event_data):
    return ("<ScheduledEvent><ScheduleElements>" + content + "".join(event_data) +
            "</ScheduleElements></ScheduledEvent>")


def bxf_content(name="Clip A", content_id="<HouseNumber>HN001</HouseNumber>"):
    return "<Content><Name>%s</Name><ContentId>%s</ContentId></Content>" % (name, content_id)


def bxf_event_data(title, start_mode="Fixed", duration="00:30:00:00", start="06:00:00:00", date="2024-05-01",
                   event_type="Primary", smpte_duration=True, end_mode=None):
    length = ("<SmpteDuration><SmpteTimeCode>%s</SmpteTimeCode></SmpteDuration>" % duration
              if smpte_duration else "")
    return ('<EventData eventType="%s"><EventTitle>%s</EventTitle><StartMode>%s</StartMode>'
            '%s<LengthOption><Duration>%s</Duration></LengthOption>'
            '<StartDateTime><SmpteDateTime broadcastDate="%s"><SmpteTimeCode>%s</SmpteTimeCode></SmpteDateTime>'
            '</StartDateTime></EventData>' % (event_type, title, start_mode,
                                               "<EndMode>%s</EndMode>" % end_mode if end_mode else "",
                                               length, date, start))


def bxf_document(*events):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<BxfMessage><BxfData><Schedule><ScheduleName>S</ScheduleName>' +
            "".join(events) + "</Schedule></BxfData></BxfMessage>\n")


BXF_B = bxf_document(bxf_event(bxf_content(), bxf_event_data("Morning Show")))
B_LINE = "06:00:00:00\tF\t\t\t00:30:00:00\t \t\tMorning Show\t\t\t\t\t\t\t"
