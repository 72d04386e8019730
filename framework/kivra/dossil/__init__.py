"""Legacy report builder.

The XML report handlers copy a finished report tree into a tree of builder
records; :meth:`kivra.dossil.toplevel.dossil_top.Dossil.generate_dom` renders
those records into the details document, and the summary helpers
(``summary.generate_resultsonly_dom``, ``generate_simple_elt_dom``,
``hosts.generate_dom``) append their elements to a summary root.

Values
------
Every value assigned to a record attribute is kept as text: ``str()`` of the
value, with the code points that XML 1.0 cannot carry (C0 controls other than
tab, line feed and carriage return, U+FFFE, U+FFFF) written as ``\\xNN``
(``\\xfffe`` for U+FFFE) and lone surrogates as ``\\udXXX``. ``None`` means
"not set" and is kept as ``None``. The three time attributes ``starttime``,
``stoptime`` and ``runtime`` keep the objects assigned (date-times and a time
difference) because the handlers compute with them; they are turned into text
the same way when rendered. Mapping members (``extra``, ``attrs``) and the
tracking-service settings keep their values and are made text when rendered.
A value whose text is empty still renders, as an empty element.

Details document
----------------
Fields render as child elements in the order below; an unset field (``None``)
is left out, a member object always renders. A mapping renders one
``<entry key="...">`` per item; inside an entry a nested mapping gives further
entries, a list or tuple gives one ``<item>`` per element, anything else its
text. ::

    <ResultsDetails>
      <campaign>
        <archivefile/> <starttime/> <stoptime/> <runtime/>
        <initinfo>
          <jobid/> <name/> <testbed/> <release/> <image/> <submitter/> <user/>
          <hosts> <host/>... </hosts>
          <params> <cli/> </params>
          <qel> <path/> <version/> </qel>
        </initinfo>
        <summary> <count name="passed">3</count>... </summary>
        <runinfo> <diag/>... </runinfo>
        <vesk>                          (only once set_args was called)
          <dnsname/> <attributes/> <post> <entry key="status"/>... </post>
        </vesk>
        <jobexecution>
          <starttime/> <stoptime/> <runtime/>
          <testscript id="...">         (one per add_testscript, in order)
            <starttime/> <stoptime/> <runtime/>
            <initinfo>
              <pargs/> <description/>
              <logfile> <filepath/> <attrs/> </logfile>
              <script> <name/> <path/> </script>
            </initinfo>
            <summary/> <runinfo/>
            <commonsection sectionid="commonSetup">
              SECTION
              <subsection name="...">
                <id> <attrs> <entry key="name"/> </attrs> <idtypevalue/> </id>
                <name/> <description/>
                SECTION
                <step id="..." name="..."> ... </step>...
              </subsection>...
            </commonsection>
            <testcase tcid="..." logfilepath="...">
              <initinfo>
                <id> <attrs/> <idtypevalue/> </id> <name/> <description/>
                <swversion/> <hwversion/> <fwversion/> <tstversion/>
              </initinfo>
              SECTION
              <testsection sectionid="...">
                SECTION
                <step id="..." name="...">
                  <description/> <index/> <continue_/>
                  SECTION
                  <step>...</step>...  (steps nest)
                </step>...
              </testsection>...
            </testcase>
          </testscript>...
        </jobexecution>
      </campaign>
    </ResultsDetails>

where SECTION stands for the fields every section-level record carries::

    <starttime/> <stoptime/> <runtime/>
    <xref> <file/> <line/> </xref>
    <logfile> <filepath/> <attrs> <entry key="begin"/> <entry key="size"/> </attrs> </logfile>
    <result> <value/> </result>
    <runinfo> <diag/>... </runinfo>
    <extra> <entry key="..."/>... </extra>

Sections keep the order in which they were added, common sections and
testcases interleaved as the script ran them.

Summary elements
----------------
``summary.generate_resultsonly_dom(root)`` appends ``<summary>`` with one
``<count name="...">`` per result count; ``generate_simple_elt_dom(root,
name)`` appends ``<name>text</name>``; ``hosts.generate_dom(root)`` appends
one ``<host>`` per host.
"""
