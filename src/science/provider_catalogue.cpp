// The built-in provider catalogue and "search" templates, as data tables: one row per provider,
// one row per template. Rows run by category, except that the food-science rows come before the
// agriculture rows.
#include "science/provider_catalogue.h"

namespace korvax::data {
namespace {

using C = ScienceCategory;

// One provider as plain data. The fields are pointers and numbers so that the table can be
// constexpr and its row count checked at compile time; std::string fields would stand in the way
// of that. Rows are filled by position, and the first four fields share one type, so swapping two
// of them in a row still compiles and puts the text in the wrong place. A new field needs a value
// in the rows and a matching step in builtinProviders.
struct CatalogueRow {
    // Must be unique, since the providers are later held in a map by id. The static_assert below
    // counts rows and does not compare ids, so a repeated id would pass it. The id is also what
    // ties a row to its search template: templateTable names providers by this text, and renaming
    // one here without renaming it there leaves the provider with no template.
    const char* id;
    // Shown to people and not a key: "CERN Open Data" stands in both the cern and the cernopendata
    // row, and "NIST WebBook" in both nist and nist_webbook. It also ends up in the description of
    // the search template, as in "Search NASA".
    const char* name;
    const char* description;
    // Not unique either: ncbi and pubmed share one, and so do arxiv, arxiv_physics, arxiv_math and
    // arxiv_qfin. It may be a bare host, as for nasa, go on with a path, as for spacex, or even
    // carry a query string, as for usgs_water. Code that takes it apart has to cope with all three
    // forms.
    const char* base_url;
    // The category is stored per row and does not follow from the row's position; the headings
    // between the rows are for the reader. A row moved to another group keeps its old category
    // until this field is changed too.
    ScienceCategory category;
    // The name of an environment variable, not a key. Providers may share one: ncbi and pubmed
    // both name NCBI_API_KEY, and copernicus and glofas both name CDS_API_KEY, so one setting can
    // serve two rows. Use "" for none and not a null pointer, because builtinProviders builds a
    // std::string from it, which is undefined for null.
    const char* key_env;  // empty: the service needs no key
    // Set for each row, from 5 for pubchem and alphavantage up to 1000 for nasa, mygene, myvariant
    // and usda_fdc. It is copied as it stands, with no range check on the way.
    int32_t rate_limit_rpm;
};

// clang-format off
constexpr CatalogueRow kCatalogue[] = {
    // Space Agencies
    {"nasa", "NASA", "NASA Open APIs", "https://api.nasa.gov", C::SPACE_AGENCIES, "NASA_API_KEY", 1000},
    {"esa", "ESA", "European Space Agency Science Archives", "https://archives.esac.esa.int/tap-server", C::SPACE_AGENCIES, "", 60},
    {"jaxa", "JAXA", "Japan Aerospace Exploration Agency Data Archives", "https://data.darts.isas.jaxa.jp/api", C::SPACE_AGENCIES, "", 60},
    {"spacex", "SpaceX", "SpaceX Launches, Rockets and Starlink Data", "https://api.spacexdata.com/v4", C::SPACE_AGENCIES, "", 100},
    {"iss", "ISS Location", "International Space Station Position and Crew", "http://api.open-notify.org", C::SPACE_AGENCIES, "", 60},
    {"lasp", "LASP LISIRD", "Solar Irradiance Data (LASP)", "https://lasp.colorado.edu/lisird/latis", C::SPACE_AGENCIES, "", 30},
    // Space Telescopes & Catalogs
    {"mast", "MAST", "Mikulski Archive for Space Telescopes", "https://mast.stsci.edu/api/v0", C::SPACE_TELESCOPES, "", 30},
    {"exoplanet", "NASA Exoplanet Archive", "Confirmed Exoplanets and Their Host Stars", "https://exoplanetarchive.ipac.caltech.edu/TAP", C::SPACE_TELESCOPES, "", 60},
    {"vizier", "VizieR", "Astronomical Catalogue Service (CDS)", "https://vizier.cds.unistra.fr/viz-bin", C::SPACE_TELESCOPES, "", 60},
    {"simbad", "SIMBAD", "Astronomical Object Database (CDS)", "https://simbad.cds.unistra.fr/simbad/sim-tap", C::SPACE_TELESCOPES, "", 60},
    {"ned", "NED", "NASA/IPAC Extragalactic Database", "https://ned.ipac.caltech.edu/tap", C::SPACE_TELESCOPES, "", 60},
    {"sdss", "SDSS", "Sloan Digital Sky Survey SkyServer", "https://skyserver.sdss.org/dr18/SkyServerWS", C::SPACE_TELESCOPES, "", 60},
    // Particle Physics
    {"cern", "CERN Open Data", "CERN Open Data Portal", "https://opendata.cern.ch/api/records", C::PARTICLE_PHYSICS, "", 60},
    {"hepdata", "HEPData", "High-Energy Physics Data Repository", "https://www.hepdata.net", C::PARTICLE_PHYSICS, "", 60},
    // Gravitational Waves
    {"gwosc", "GWOSC", "Gravitational Wave Open Science Center", "https://gwosc.org", C::GRAVITATIONAL_WAVES, "", 60},
    // Earth Sciences
    {"usgs", "USGS", "US Geological Survey Earthquake API", "https://earthquake.usgs.gov/fdsnws/event/1", C::EARTH_SCIENCES, "", 100},
    {"noaa", "NOAA", "National Oceanic and Atmospheric Administration", "https://api.weather.gov", C::EARTH_SCIENCES, "", 60},
    {"iris", "IRIS", "Seismological Data Services (EarthScope)", "https://service.iris.edu/fdsnws", C::EARTH_SCIENCES, "", 60},
    // Environment & Biodiversity
    {"gbif", "GBIF", "Global Biodiversity Information Facility (1.5B+ occurrences)", "https://api.gbif.org/v1/species", C::ENVIRONMENT, "", 60},
    {"obis", "OBIS", "Ocean Biodiversity Information System", "https://api.obis.org/v3/occurrence", C::ENVIRONMENT, "", 60},
    {"openaq", "OpenAQ", "Global Air Quality Data", "https://api.openaq.org/v2/locations", C::ENVIRONMENT, "OPENAQ_API_KEY", 60},
    {"inaturalist", "iNaturalist", "Citizen Science Biodiversity Observations", "https://api.inaturalist.org/v1/observations", C::ENVIRONMENT, "", 60},
    {"ebird", "eBird", "Bird Observation Database (Cornell Lab)", "https://api.ebird.org/v2/data/obs/recent", C::ENVIRONMENT, "EBIRD_API_KEY", 100},
    {"copernicus", "Copernicus CDS", "Climate Data Store", "https://cds.climate.copernicus.eu/api/v2", C::ENVIRONMENT, "CDS_API_KEY", 10},
    // Genomics & Proteomics
    {"ncbi", "NCBI", "National Center for Biotechnology Information", "https://eutils.ncbi.nlm.nih.gov/entrez/eutils", C::GENOMICS, "NCBI_API_KEY", 10},
    {"uniprot", "UniProt", "Universal Protein Resource", "https://rest.uniprot.org", C::GENOMICS, "", 100},
    {"pdb", "PDB", "Protein Data Bank (RCSB)", "https://data.rcsb.org/rest/v1", C::GENOMICS, "", 100},
    {"ensembl", "Ensembl", "Genome Browser", "https://rest.ensembl.org", C::GENOMICS, "", 15},
    {"ena", "ENA", "European Nucleotide Archive", "https://www.ebi.ac.uk/ena/portal/api", C::GENOMICS, "", 60},
    {"mygene", "MyGene.info", "Gene Annotation Service", "https://mygene.info/v3/query", C::GENOMICS, "", 1000},
    // Bioinformatics & Pathways
    {"chembl", "ChEMBL", "Drug Discovery Database (EBI)", "https://www.ebi.ac.uk/chembl/api/data", C::BIOINFORMATICS, "", 60},
    {"interpro", "InterPro", "Protein Families, Domains and Sites", "https://www.ebi.ac.uk/interpro/api", C::BIOINFORMATICS, "", 60},
    {"reactome", "Reactome", "Curated Biological Pathways", "https://reactome.org/ContentService", C::BIOINFORMATICS, "", 60},
    {"kegg", "KEGG", "Kyoto Encyclopedia of Genes and Genomes", "https://rest.kegg.jp", C::BIOINFORMATICS, "", 10},
    {"string", "STRING", "Protein-Protein Interaction Networks", "https://string-db.org/api", C::BIOINFORMATICS, "", 60},
    {"intact", "IntAct", "Molecular Interaction Database (EBI)", "https://www.ebi.ac.uk/intact/ws", C::BIOINFORMATICS, "", 60},
    {"quickgo", "QuickGO", "Gene Ontology Annotations (EBI)", "https://www.ebi.ac.uk/QuickGO/services", C::BIOINFORMATICS, "", 60},
    {"biogrid", "BioGRID", "Protein & Genetic Interactions", "https://webservice.thebiogrid.org", C::BIOINFORMATICS, "BIOGRID_API_KEY", 60},
    {"myvariant", "MyVariant.info", "Genetic Variant Annotation Service", "https://myvariant.info/v1", C::BIOINFORMATICS, "", 1000},
    {"omim", "OMIM", "Online Mendelian Inheritance in Man", "https://api.omim.org/api", C::BIOINFORMATICS, "OMIM_API_KEY", 60},
    // Neuroscience
    {"allen", "Allen Brain Atlas", "Brain Atlases, Cell Types and Connectivity", "https://api.brain-map.org/api/v2", C::NEUROSCIENCE, "", 60},
    // Medical & Clinical
    {"pubmed", "PubMed", "Biomedical Literature", "https://eutils.ncbi.nlm.nih.gov/entrez/eutils", C::MEDICAL, "NCBI_API_KEY", 10},
    {"clinicaltrials", "ClinicalTrials.gov", "Clinical Trial Registry", "https://clinicaltrials.gov/api/v2/studies", C::MEDICAL, "", 60},
    {"openfda", "OpenFDA", "FDA Drug and Device Data", "https://api.fda.gov/drug/label.json", C::MEDICAL, "OPENFDA_API_KEY", 240},
    {"europepmc", "Europe PMC", "European Biomedical Literature", "https://www.ebi.ac.uk/europepmc/webservices/rest/search", C::MEDICAL, "", 60},
    {"gwas", "GWAS Catalog", "Genome-Wide Association Studies (NHGRI-EBI)", "https://www.ebi.ac.uk/gwas/rest/api", C::MEDICAL, "", 60},
    {"disgenet", "DisGeNET", "Disease-Gene Associations", "https://www.disgenet.org/api", C::MEDICAL, "DISGENET_API_KEY", 60},
    {"pharmgkb", "PharmGKB", "Pharmacogenomics Knowledge Base", "https://api.pharmgkb.org/v1", C::MEDICAL, "", 60},
    {"drugbank", "DrugBank", "Drug & Target Database", "https://go.drugbank.com/releases/latest", C::MEDICAL, "DRUGBANK_API_KEY", 60},
    // Materials & Chemistry
    {"pubchem", "PubChem", "Chemical Database", "https://pubchem.ncbi.nlm.nih.gov/rest/pug/compound/name", C::MATERIALS, "", 5},
    {"materials", "Materials Project", "Materials Science Database", "https://api.materialsproject.org", C::MATERIALS, "MP_API_KEY", 30},
    {"chemspider", "ChemSpider", "Royal Society of Chemistry", "https://api.rsc.org/compounds/v1", C::MATERIALS, "CHEMSPIDER_API_KEY", 60},
    {"nist", "NIST WebBook", "NIST Chemistry WebBook", "https://webbook.nist.gov/cgi/cbook.cgi", C::MATERIALS, "", 30},
    {"cod", "COD", "Crystallography Open Database", "https://www.crystallography.net/cod/result", C::MATERIALS, "", 60},
    {"nomad", "NOMAD", "Novel Materials Discovery Repository", "https://nomad-lab.eu/prod/v1/api/v1", C::MATERIALS, "", 60},
    // Nuclear & Fusion
    {"iaea", "IAEA", "International Atomic Energy Agency Nuclear Data", "https://www-nds.iaea.org/relnsd/v1", C::NUCLEAR, "", 60},
    // Scientific Literature
    {"arxiv", "arXiv", "Physics/Math/CS Preprints", "https://export.arxiv.org/api/query", C::LITERATURE, "", 60},
    {"semanticscholar", "Semantic Scholar", "AI-Powered Academic Search", "https://api.semanticscholar.org/graph/v1/paper/search", C::LITERATURE, "S2_API_KEY", 100},
    {"openalex", "OpenAlex", "Open Catalog of Scholarly Papers", "https://api.openalex.org/works", C::LITERATURE, "", 100},
    {"crossref", "Crossref", "DOI Metadata Registry", "https://api.crossref.org/works", C::LITERATURE, "", 50},
    {"datacite", "DataCite", "Research Data DOI Registry", "https://api.datacite.org/dois", C::LITERATURE, "", 60},
    {"orcid", "ORCID", "Open Researcher and Contributor IDs", "https://pub.orcid.org/v3.0", C::LITERATURE, "", 60},
    // Food Science & Nutrition
    {"usda_fdc", "USDA FoodData Central", "Food Composition and Nutrient Data", "https://api.nal.usda.gov/fdc/v1", C::FOOD_SCIENCE, "USDA_API_KEY", 1000},
    {"dsld", "DSLD", "Dietary Supplement Label Database (NIH)", "https://api.ods.od.nih.gov/dsld/v9", C::FOOD_SCIENCE, "", 60},
    {"ods", "NIH ODS", "Office of Dietary Supplements Fact Sheets", "https://ods.od.nih.gov/api", C::FOOD_SCIENCE, "", 60},
    {"openfoodfacts", "Open Food Facts", "Open Database of Food Products", "https://world.openfoodfacts.org/api/v2", C::FOOD_SCIENCE, "", 100},
    {"usda_ers", "USDA ERS", "Economic Research Service Data", "https://api.ers.usda.gov", C::FOOD_SCIENCE, "USDA_API_KEY", 60},
    {"efsa", "EFSA OpenFoodTox", "European Food Safety Authority Chemical Hazards", "https://open.efsa.europa.eu/api", C::FOOD_SCIENCE, "", 60},
    {"foodb", "FooDB", "Food Constituents and Chemistry Database", "https://foodb.ca/api", C::FOOD_SCIENCE, "", 60},
    {"frida", "Frida", "Danish Food Composition Database (DTU)", "https://frida.fooddata.dk/api", C::FOOD_SCIENCE, "", 60},
    // Agriculture & Crops
    {"faostat", "FAOSTAT", "FAO Food and Agriculture Statistics", "https://fenixservices.fao.org/faostat/api/v1", C::AGRICULTURE, "", 60},
    {"agris", "AGRIS", "International Agricultural Research Information System", "https://agris.fao.org/api", C::AGRICULTURE, "", 60},
    {"agricola", "AGRICOLA", "National Agricultural Library Catalog (USDA)", "https://agricola.nal.usda.gov/api", C::AGRICULTURE, "", 60},
    {"agrold", "AgroLD", "Agronomic Linked Data", "https://www.agrold.org/api", C::AGRICULTURE, "", 30},
    {"amis", "AMIS", "Agricultural Market Information System", "https://www.amis-outlook.org/api", C::AGRICULTURE, "", 30},
    {"agrovoc", "AGROVOC", "FAO Multilingual Agricultural Thesaurus", "https://agrovoc.fao.org/browse/rest/v1", C::AGRICULTURE, "", 60},
    {"agrirxiv", "agriRxiv", "Agriculture and Food Science Preprints", "https://agrirxiv.org/api", C::AGRICULTURE, "", 60},
    // Botany & Plant Science
    {"powo", "POWO", "Plants of the World Online (Kew)", "https://powo.science.kew.org/api/2", C::BOTANY, "", 60},
    {"ipni", "IPNI", "International Plant Names Index", "https://www.ipni.org/api/1", C::BOTANY, "", 60},
    {"kew", "Kew Data Portal", "Royal Botanic Gardens, Kew Collections Data", "https://data.kew.org/api", C::BOTANY, "", 60},
    {"tair", "TAIR", "The Arabidopsis Information Resource", "https://www.arabidopsis.org/api", C::BOTANY, "", 30},
    {"wfo", "World Flora Online", "Global Checklist of Plant Species", "https://list.worldfloraonline.org/gql.php", C::BOTANY, "", 60},
    {"tropicos", "Tropicos", "Missouri Botanical Garden Plant Names and Specimens", "https://services.tropicos.org/Name", C::BOTANY, "TROPICOS_API_KEY", 60},
    {"bhl", "BHL", "Biodiversity Heritage Library", "https://www.biodiversitylibrary.org/api3", C::BOTANY, "BHL_API_KEY", 60},
    {"plantsdb", "USDA PLANTS", "Plants of the U.S. and Its Territories", "https://plantsservices.sc.egov.usda.gov/api", C::BOTANY, "", 60},
    // Pharmacobotany & Ethnobotany
    {"napralert", "NAPRALERT", "Natural Products Alert Database", "https://napralert.org/api", C::PHARMACOBOTANY, "NAPRALERT_API_KEY", 30},
    {"imppat", "IMPPAT", "Indian Medicinal Plants, Phytochemistry and Therapeutics", "https://cb.imsc.res.in/imppat/api", C::PHARMACOBOTANY, "", 30},
    {"tcmsp", "TCMSP", "Traditional Chinese Medicine Systems Pharmacology", "https://old.tcmsp-e.com/api", C::PHARMACOBOTANY, "", 30},
    {"naedb", "NAEB", "Native American Ethnobotany Database", "http://naeb.brit.org/api", C::PHARMACOBOTANY, "", 30},
    {"mpns", "MPNS", "Medicinal Plant Names Services (Kew)", "https://mpns.science.kew.org/api", C::PHARMACOBOTANY, "", 60},
    // Bioengineering & Synthetic Biology
    {"igem", "iGEM Registry", "Registry of Standard Biological Parts", "https://parts.igem.org/cgi/xml", C::BIOENGINEERING, "", 60},
    {"synbiohub", "SynBioHub", "Synthetic Biology Design Repository", "https://synbiohub.org/public", C::BIOENGINEERING, "", 60},
    {"bioparts", "BioParts", "Catalogue of Characterised Biological Parts", "https://bioparts.org/api", C::BIOENGINEERING, "", 60},
    {"addgene", "Addgene", "Nonprofit Plasmid Repository", "https://api.developers.addgene.org/catalog", C::BIOENGINEERING, "", 60},
    {"ice", "JBEI ICE", "Inventory of Composable Elements", "https://public-registry.jbei.org/rest", C::BIOENGINEERING, "", 30},
    // Molecular Biology
    {"alphafold", "AlphaFold DB", "Predicted Protein Structures", "https://alphafold.ebi.ac.uk/api", C::MOLECULAR_BIOLOGY, "", 100},
    {"pride", "PRIDE", "Proteomics Identifications Database", "https://www.ebi.ac.uk/pride/ws/archive/v2", C::MOLECULAR_BIOLOGY, "", 60},
    {"arrayexpress", "ArrayExpress", "Functional Genomics Experiments", "https://www.ebi.ac.uk/biostudies/api/v1", C::MOLECULAR_BIOLOGY, "", 60},
    {"metabolights", "MetaboLights", "Metabolomics Experiments and Derived Data", "https://www.ebi.ac.uk/metabolights/ws", C::MOLECULAR_BIOLOGY, "", 60},
    {"biomodels", "BioModels", "Curated Computational Models of Biological Processes", "https://www.ebi.ac.uk/biomodels", C::MOLECULAR_BIOLOGY, "", 60},
    {"expressionatlas", "Expression Atlas", "Gene Expression Across Species and Conditions", "https://www.ebi.ac.uk/gxa/json", C::MOLECULAR_BIOLOGY, "", 60},
    // Economics & Finance
    {"worldbank", "World Bank", "World Development Indicators", "https://api.worldbank.org/v2", C::ECONOMICS, "", 100},
    {"imf", "IMF", "International Monetary Fund Data", "https://dataservices.imf.org/REST/SDMX_JSON.svc", C::ECONOMICS, "", 60},
    {"oecd", "OECD", "OECD Statistics (SDMX)", "https://sdmx.oecd.org/public/rest", C::ECONOMICS, "", 60},
    {"fred", "FRED", "Federal Reserve Economic Data", "https://api.stlouisfed.org/fred", C::ECONOMICS, "FRED_API_KEY", 120},
    {"eurostat", "Eurostat", "Statistics of the European Union", "https://ec.europa.eu/eurostat/api/dissemination/statistics/1.0", C::ECONOMICS, "", 60},
    {"bis", "BIS", "Bank for International Settlements Statistics", "https://stats.bis.org/api/v1", C::ECONOMICS, "", 30},
    {"undata", "UNdata", "United Nations Statistics (SDMX)", "https://data.un.org/ws/rest", C::ECONOMICS, "", 60},
    {"ecb", "ECB", "European Central Bank Data Portal", "https://data-api.ecb.europa.eu/service", C::ECONOMICS, "", 60},
    // Computer Science & Informatics
    {"dblp", "dblp", "Computer Science Bibliography", "https://dblp.org/search", C::COMPUTER_SCIENCE, "", 60},
    {"acm", "ACM Digital Library", "ACM Publications and Proceedings", "https://dl.acm.org/action", C::COMPUTER_SCIENCE, "", 30},
    {"ieee", "IEEE Xplore", "IEEE Publications Metadata Search", "https://ieeexploreapi.ieee.org/api/v1/search", C::COMPUTER_SCIENCE, "IEEE_API_KEY", 200},
    {"pwc", "Papers with Code", "Machine Learning Papers, Code and Benchmarks", "https://paperswithcode.com/api/v1", C::COMPUTER_SCIENCE, "", 100},
    {"core", "CORE", "Open Access Research Papers Aggregator", "https://api.core.ac.uk/v3", C::COMPUTER_SCIENCE, "CORE_API_KEY", 100},
    // Social Sciences & Anthropology
    {"icpsr", "ICPSR", "Inter-university Consortium for Political and Social Research", "https://www.icpsr.umich.edu/icpsrweb/ICPSR", C::SOCIAL_SCIENCES, "", 30},
    {"cessda", "CESSDA", "Consortium of European Social Science Data Archives", "https://datacatalogue.cessda.eu/api", C::SOCIAL_SCIENCES, "", 60},
    {"socarxiv", "SocArXiv", "Social Science Preprints", "https://api.osf.io/v2/preprints", C::SOCIAL_SCIENCES, "", 60},
    {"datagov", "Data.gov", "US Government Open Data", "https://catalog.data.gov/api/3", C::SOCIAL_SCIENCES, "", 100},
    {"arda", "ARDA", "Association of Religion Data Archives", "https://www.thearda.com/api", C::SOCIAL_SCIENCES, "", 30},
    {"ukdata", "UK Data Service", "UK Social, Economic and Population Data", "https://api.ukdataservice.ac.uk", C::SOCIAL_SCIENCES, "", 60},
    // Theoretical & Particle Physics
    {"inspirehep", "INSPIRE-HEP", "High-Energy Physics Literature Database", "https://inspirehep.net/api", C::THEORETICAL_PHYSICS, "", 60},
    {"pdg", "PDG", "Particle Data Group Listings", "https://pdgapi.lbl.gov/api", C::THEORETICAL_PHYSICS, "", 60},
    {"cernopendata", "CERN Open Data", "Open Data of the LHC Experiments", "https://opendata.cern.ch/api/records", C::THEORETICAL_PHYSICS, "", 60},
    {"cds", "CERN Document Server", "CERN Publications and Multimedia", "https://cds.cern.ch/api", C::THEORETICAL_PHYSICS, "", 60},
    {"ads", "NASA ADS", "Astrophysics Data System", "https://api.adsabs.harvard.edu/v1", C::THEORETICAL_PHYSICS, "ADS_API_KEY", 60},
    {"arxiv_physics", "arXiv Physics", "Physics Preprints on arXiv", "https://export.arxiv.org/api/query", C::THEORETICAL_PHYSICS, "", 60},
    {"scoap3", "SCOAP3", "Open Access Articles in High-Energy Physics", "https://repo.scoap3.org/api", C::THEORETICAL_PHYSICS, "", 60},
    {"fermilab", "Fermilab", "Fermilab Publications and Technical Reports", "https://lss.fnal.gov/api", C::THEORETICAL_PHYSICS, "", 30},
    // Atomic & Nuclear Physics
    {"nist_asd", "NIST ASD", "Atomic Spectra Database", "https://physics.nist.gov/cgi-bin/ASD", C::ATOMIC_PHYSICS, "", 30},
    {"iaea_nds", "IAEA Nuclear Data Services", "LiveChart of Nuclides", "https://www-nds.iaea.org/relnsd/v1", C::ATOMIC_PHYSICS, "", 60},
    {"exfor", "EXFOR", "Experimental Nuclear Reaction Data", "https://www-nds.iaea.org/exfor", C::ATOMIC_PHYSICS, "", 60},
    {"endf", "ENDF/B", "Evaluated Nuclear Data File", "https://www.nndc.bnl.gov/endf-b8.0", C::ATOMIC_PHYSICS, "", 30},
    {"nndc", "NNDC NuDat", "National Nuclear Data Center Nuclear Structure Data", "https://www.nndc.bnl.gov/nudat3", C::ATOMIC_PHYSICS, "", 30},
    {"nist_xray", "NIST X-Ray Attenuation", "X-Ray Mass Attenuation Coefficients", "https://physics.nist.gov/PhysRefData/XrayMassCoef", C::ATOMIC_PHYSICS, "", 30},
    {"kaeri", "KAERI Table of Nuclides", "Nuclide Data (Korea Atomic Energy Research Institute)", "https://atom.kaeri.re.kr/nuchart", C::ATOMIC_PHYSICS, "", 30},
    {"tendl", "TENDL", "TALYS-based Evaluated Nuclear Data Library", "https://tendl.web.psi.ch/tendl_2021", C::ATOMIC_PHYSICS, "", 30},
    // Hydrology & Water Resources
    {"usgs_water", "USGS Water Data", "US Water Resources (REST API)", "https://waterservices.usgs.gov/nwis/iv/?format=json&sites=01646500", C::HYDROLOGY, "", 100},
    {"usgs_waterapi", "USGS Water Data APIs", "Water Observations through OGC API", "https://api.waterdata.usgs.gov/ogcapi/v0", C::HYDROLOGY, "", 100},
    {"nhd", "NHDPlus", "National Hydrography Dataset", "https://hydro.nationalmap.gov/arcgis/rest/services/nhd/MapServer", C::HYDROLOGY, "", 60},
    {"grdc", "GRDC", "Global Runoff Data Centre", "https://portal.grdc.bafg.de/api", C::HYDROLOGY, "", 30},
    {"glofas", "GloFAS", "Global Flood Awareness System", "https://cds.climate.copernicus.eu/api/v2", C::HYDROLOGY, "CDS_API_KEY", 10},
    {"aquastat", "AQUASTAT", "FAO Global Information System on Water and Agriculture", "https://data.apps.fao.org/aquastat/api", C::HYDROLOGY, "", 60},
    {"gems", "GEMStat", "Global Freshwater Quality Database (UNEP)", "https://gemstat.org/api", C::HYDROLOGY, "", 30},
    // Geotechnics & Construction
    {"geotechdata", "Geotechdata.info", "Soil and Rock Parameter Database", "https://www.geotechdata.info/api", C::GEOTECHNICS, "", 30},
    {"casegeodb", "CaseGeoDB", "Geotechnical Case Histories", "https://casegeodb.org/api", C::GEOTECHNICS, "", 30},
    {"asce", "ASCE Library", "American Society of Civil Engineers Publications", "https://ascelibrary.org/action", C::GEOTECHNICS, "", 30},
    {"hazus", "Hazus", "FEMA Natural Hazard Loss Estimation", "https://hazards.fema.gov/arcgis/rest/services", C::GEOTECHNICS, "", 30},
    {"eurocode", "Eurocodes", "European Standards for Structural Design (JRC)", "https://eurocodes.jrc.ec.europa.eu/api", C::GEOTECHNICS, "", 30},
    {"geofabrik", "Geofabrik", "OpenStreetMap Data Extracts", "https://download.geofabrik.de/index-v1.json", C::GEOTECHNICS, "", 60},
    // Photonics & Optics
    {"optica", "Optica Publishing Group", "Optics and Photonics Journals", "https://opg.optica.org/api", C::PHOTONICS, "", 30},
    {"opticaopen", "Optica Open", "Optics and Photonics Preprints", "https://preprints.opticaopen.org/api", C::PHOTONICS, "", 60},
    {"spie", "SPIE Digital Library", "Optics and Photonics Proceedings and Journals", "https://www.spiedigitallibrary.org/api", C::PHOTONICS, "", 30},
    {"refractiveindex", "RefractiveIndex.INFO", "Optical Constants of Materials", "https://refractiveindex.info/database", C::PHOTONICS, "", 60},
    {"rpphotonics", "RP Photonics Encyclopedia", "Laser and Photonics Reference", "https://www.rp-photonics.com/encyclopedia", C::PHOTONICS, "", 30},
    {"photonicsdb", "Photonics Database", "Photonic Materials and Devices Data", "https://photonicsdb.org/api", C::PHOTONICS, "", 30},
    // Mathematics & Logic
    {"zbmath", "zbMATH Open", "Mathematics Abstracts and Reviews", "https://api.zbmath.org", C::MATHEMATICS, "", 100},
    {"oeis", "OEIS", "On-Line Encyclopedia of Integer Sequences", "https://oeis.org", C::MATHEMATICS, "", 60},
    {"dlmf", "DLMF", "NIST Digital Library of Mathematical Functions", "https://dlmf.nist.gov/api", C::MATHEMATICS, "", 60},
    {"arxiv_math", "arXiv Mathematics", "Mathematics Preprints on arXiv", "https://export.arxiv.org/api/query", C::MATHEMATICS, "", 60},
    {"mathworld", "MathWorld", "Wolfram Mathematics Encyclopedia", "https://mathworld.wolfram.com/api", C::MATHEMATICS, "", 30},
    {"nlab", "nLab", "Wiki of Category Theory and Higher Mathematics", "https://ncatlab.org/nlab", C::MATHEMATICS, "", 30},
    {"lmfdb", "LMFDB", "L-functions and Modular Forms Database", "https://www.lmfdb.org/api", C::MATHEMATICS, "", 60},
    // Financial Mathematics & Stochastics
    {"quandl", "Nasdaq Data Link", "Financial and Economic Datasets", "https://data.nasdaq.com/api/v3", C::FINANCIAL_MATH, "QUANDL_API_KEY", 60},
    {"arxiv_qfin", "arXiv Quantitative Finance", "Quantitative Finance Preprints on arXiv", "https://export.arxiv.org/api/query", C::FINANCIAL_MATH, "", 60},
    {"ssrn", "SSRN", "Social Science Research Network Papers", "https://papers.ssrn.com/sol3", C::FINANCIAL_MATH, "", 30},
    {"alphavantage", "Alpha Vantage", "Stock, Forex and Crypto Market Data", "https://www.alphavantage.co/query", C::FINANCIAL_MATH, "ALPHAVANTAGE_API_KEY", 5},
    {"yahoofinance", "Yahoo Finance", "Market Quotes and Historical Prices", "https://query1.finance.yahoo.com/v8/finance", C::FINANCIAL_MATH, "", 60},
    {"openbb", "OpenBB", "Open Investment Research Data", "https://api.openbb.co/api/v1", C::FINANCIAL_MATH, "", 60},
    {"finra", "FINRA", "Financial Industry Regulatory Authority Data", "https://api.finra.org/data", C::FINANCIAL_MATH, "", 60},
    // Telecommunications & Networking
    {"itu", "ITU DataHub", "International Telecommunication Union Statistics", "https://datahub.itu.int/api", C::TELECOM, "", 30},
    {"3gpp", "3GPP", "Mobile Telecommunications Specifications", "https://www.3gpp.org/ftp/Specs", C::TELECOM, "", 30},
    {"ietf", "IETF Datatracker", "Internet Standards and RFCs", "https://datatracker.ietf.org/api/v1", C::TELECOM, "", 60},
    {"ieee802", "IEEE 802", "LAN/MAN Standards Committee", "https://www.ieee802.org/api", C::TELECOM, "", 30},
    {"fcc", "FCC", "Federal Communications Commission Open Data", "https://opendata.fcc.gov/api", C::TELECOM, "", 60},
    {"etsi", "ETSI", "European Telecommunications Standards", "https://www.etsi.org/deliver", C::TELECOM, "", 30},
    // Automation & Control Engineering
    {"ros", "ROS", "Robot Operating System Documentation", "https://docs.ros.org/en", C::AUTOMATION, "", 60},
    {"rosdistro", "ROS Distro", "ROS Distribution Index", "https://raw.githubusercontent.com/ros/rosdistro/master", C::AUTOMATION, "", 60},
    {"gazebo", "Gazebo Fuel", "Robot Simulation Models and Worlds", "https://fuel.gazebosim.org/1.0", C::AUTOMATION, "", 60},
    {"openrobotics", "Open Robotics", "Open Source Robotics Foundation Projects", "https://www.openrobotics.org/api", C::AUTOMATION, "", 60},
    {"ifac", "IFAC", "International Federation of Automatic Control", "https://www.ifac-control.org/api", C::AUTOMATION, "", 30},
    {"moveit", "MoveIt", "Motion Planning Framework", "https://moveit.ros.org/api", C::AUTOMATION, "", 30},
    // Sensors & IoT
    {"thingspeak", "ThingSpeak", "IoT Analytics Channels", "https://api.thingspeak.com/channels", C::SENSORS_IOT, "THINGSPEAK_API_KEY", 60},
    {"adafruitio", "Adafruit IO", "IoT Data Feeds", "https://io.adafruit.com/api/v2", C::SENSORS_IOT, "ADAFRUIT_IO_KEY", 60},
    {"openweathermap", "OpenWeatherMap", "Weather Data and Forecasts", "https://api.openweathermap.org/data/2.5", C::SENSORS_IOT, "OPENWEATHER_API_KEY", 60},
    {"sensorweb", "OGC SensorThings", "Sensor Observations through the SensorThings API", "https://sensorthings.sensorweb.org/v1.1", C::SENSORS_IOT, "", 30},
    {"wunderground", "Weather Underground", "Personal Weather Station Network", "https://api.weather.com/v2/pws", C::SENSORS_IOT, "WU_API_KEY", 60},
    {"opensensors", "OpenSensors", "Open IoT Sensor Data", "https://api.opensensors.io/v1", C::SENSORS_IOT, "OPENSENSORS_API_KEY", 60},
    // Technical Chemistry & Process Engineering
    {"cantera", "Cantera", "Chemical Kinetics and Thermodynamics Data", "https://cantera.org/api", C::TECHNICAL_CHEMISTRY, "", 60},
    {"coolprop", "CoolProp", "Thermophysical Properties of Fluids", "http://www.coolprop.org/api", C::TECHNICAL_CHEMISTRY, "", 60},
    {"rmg", "RMG Database", "Reaction Mechanism Generator Database", "https://rmg.mit.edu/database", C::TECHNICAL_CHEMISTRY, "", 30},
    {"nist_webbook", "NIST WebBook", "Thermochemical and Spectral Data", "https://webbook.nist.gov/cgi/cbook.cgi", C::TECHNICAL_CHEMISTRY, "", 30},
    {"ddbst", "DDBST", "Dortmund Data Bank of Thermophysical Data", "https://www.ddbst.com/api", C::TECHNICAL_CHEMISTRY, "", 30},
    {"prode", "Prode Properties", "Process Engineering Property Data", "https://www.prode.com/api", C::TECHNICAL_CHEMISTRY, "", 30},
    {"chemsafe", "CHEMSAFE", "Safety Characteristics of Flammable Substances", "https://www.chemsafe.ptb.de/api", C::TECHNICAL_CHEMISTRY, "", 30},
    // Electrodynamics & Electrical Engineering
    {"ieee_xplore", "IEEE Xplore", "IEEE Electrical Engineering Literature", "https://ieeexploreapi.ieee.org/api/v1", C::ELECTRODYNAMICS, "IEEE_API_KEY", 200},
    {"nist_constants", "NIST CODATA", "Fundamental Physical Constants", "https://physics.nist.gov/cuu/Constants", C::ELECTRODYNAMICS, "", 60},
    {"iec", "IEC", "International Electrotechnical Commission Standards", "https://webstore.iec.ch/api", C::ELECTRODYNAMICS, "", 30},
    {"openems", "openEMS", "Electromagnetic Field Solver Models", "https://www.openems.de/api", C::ELECTRODYNAMICS, "", 30},
    {"pier", "PIER", "Progress In Electromagnetics Research", "https://www.jpier.org/api", C::ELECTRODYNAMICS, "", 30},
    // Computer Engineering & ML
    {"huggingface", "Hugging Face", "Models, Datasets and Spaces", "https://huggingface.co/api", C::COMPUTER_ENGINEERING, "", 100},
    {"mlcommons", "MLCommons", "MLPerf Benchmark Results", "https://mlcommons.org/api", C::COMPUTER_ENGINEERING, "", 60},
    {"kaggle", "Kaggle", "Datasets, Models and Competitions", "https://www.kaggle.com/api/v1", C::COMPUTER_ENGINEERING, "KAGGLE_KEY", 60},
    {"openml", "OpenML", "Open Machine Learning Datasets and Experiments", "https://www.openml.org/api/v1/json", C::COMPUTER_ENGINEERING, "OPENML_API_KEY", 60},
    {"wandb", "Weights & Biases", "Machine Learning Experiment Tracking", "https://api.wandb.ai", C::COMPUTER_ENGINEERING, "WANDB_API_KEY", 60},
    {"tensorflow", "TensorFlow Hub", "Pretrained Machine Learning Models", "https://tfhub.dev/api", C::COMPUTER_ENGINEERING, "", 60},
    // Mechatronics & Robotics
    {"rosindex", "ROS Index", "ROS Packages and Repositories", "https://index.ros.org/api", C::MECHATRONICS, "", 60},
    {"ieeeras", "IEEE RAS", "IEEE Robotics and Automation Society", "https://www.ieee-ras.org/api", C::MECHATRONICS, "", 30},
    {"robotshop", "RobotShop", "Robot Components Catalogue", "https://www.robotshop.com/api", C::MECHATRONICS, "", 30},
    {"robotsdb", "ROBOTS Guide", "Guide to the World's Robots (IEEE Spectrum)", "https://robotsguide.com/api", C::MECHATRONICS, "", 30},
    {"robodk", "RoboDK Library", "Industrial Robot Models", "https://robodk.com/api", C::MECHATRONICS, "", 30},
};
// clang-format on

static_assert(sizeof(kCatalogue) / sizeof(kCatalogue[0]) == kBuiltinProviderCount,
              "the catalogue holds every built-in provider once");

// A "search" template: its provider, endpoint and parameters (name -> value with placeholders
// "{query}" and "{limit}"). Tested in this order; the first row naming the provider applies.
struct TemplateRow {
    // Compared as text with the whole map key, so the arxiv row applies to "arxiv" and not to
    // "arxiv_math". An id that no provider has would do no harm: the row would just never match.
    const char* provider;
    // May hold a placeholder itself, as in the pdb, ensembl and pubchem rows, where the search
    // term is part of the path and params is empty. It is copied into the template with the
    // placeholder still in it; nothing in this table or in addBuiltinQueries fills it in.
    const char* endpoint;
    // May be empty, as for nasa and ebird, and need not use both placeholders: noaa and usgs have
    // "{limit}" without "{query}", and cod has "{query}" without "{limit}". A placeholder can be
    // part of a longer value, as in "all:{query}" for arxiv, so filling one in means replacing
    // text inside the value, not comparing the value as a whole. Values without a placeholder,
    // such as "json", are sent as fixed settings. Being a map, it holds the names in sorted order,
    // whatever order a row lists them in.
    std::map<std::string, std::string> params;
};

// Gives the one shared table by reference, so the loop in addBuiltinQueries can call it for each
// provider without copying rows. Callers get it const: a change made to a template later, through
// addQueryTemplate for example, touches the provider's own copy and not this table.
const std::vector<TemplateRow>& templateTable() {
    // Built on the first call and kept until the program ends. The maps in the rows allocate, so
    // unlike kCatalogue this cannot be a constexpr array. As a static inside the function it is
    // ready whenever it is first asked for, even from the initialiser of another static object,
    // and the language makes that first call safe when several threads arrive at once.
    static const std::vector<TemplateRow> kTemplates = {
        {"nasa", "/planetary/apod", {}},
        {"ncbi",
         "/esearch.fcgi",
         {{"db", "pubmed"}, {"retmax", "{limit}"}, {"retmode", "json"}, {"term", "{query}"}}},
        {"pubmed",
         "/esearch.fcgi",
         {{"db", "pubmed"}, {"retmax", "{limit}"}, {"retmode", "json"}, {"term", "{query}"}}},
        {"uniprot",
         "/uniprotkb/search",
         {{"format", "json"}, {"query", "{query}"}, {"size", "{limit}"}}},
        {"pdb", "/core/entry/{query}", {}},
        {"gbif", "/species/search", {{"limit", "{limit}"}, {"q", "{query}"}}},
        {"arxiv", "/query", {{"max_results", "{limit}"}, {"search_query", "all:{query}"}}},
        {"crossref", "/works", {{"query", "{query}"}, {"rows", "{limit}"}}},
        {"openalex", "/works", {{"per_page", "{limit}"}, {"search", "{query}"}}},
        {"semanticscholar", "/paper/search", {{"limit", "{limit}"}, {"query", "{query}"}}},
        {"europepmc",
         "/search",
         {{"format", "json"}, {"pageSize", "{limit}"}, {"query", "{query}"}}},
        {"datacite", "/dois", {{"page[size]", "{limit}"}, {"query", "{query}"}}},
        {"ensembl", "/lookup/symbol/homo_sapiens/{query}", {}},
        {"mygene", "/v3/query", {{"q", "{query}"}, {"size", "{limit}"}}},
        {"chembl", "/molecule/search", {{"limit", "{limit}"}, {"q", "{query}"}}},
        {"clinicaltrials",
         "/studies",
         {{"format", "json"}, {"pageSize", "{limit}"}, {"query.term", "{query}"}}},
        {"openfda", "/drug/label.json", {{"limit", "{limit}"}, {"search", "{query}"}}},
        {"noaa", "/cdo-web/api/v2/datasets", {{"limit", "{limit}"}}},
        {"usgs", "/fdsnws/event/1/query", {{"format", "geojson"}, {"limit", "{limit}"}}},
        {"obis", "/occurrence", {{"scientificname", "{query}"}, {"size", "{limit}"}}},
        {"inaturalist", "/v1/observations", {{"per_page", "{limit}"}, {"q", "{query}"}}},
        {"ebird", "/v2/data/obs/recent", {}},
        {"cern", "/api/records/", {{"q", "{query}"}, {"size", "{limit}"}}},
        {"gwosc", "/catalog/GWTC-3-confident/files/", {}},
        {"pubchem", "/rest/pug/compound/name/{query}/JSON", {}},
        {"cod", "/search", {{"format", "json"}, {"text", "{query}"}}},
    };
    return kTemplates;
}

}  // namespace

// Builds a provider with the built-in marks set. The parameters include four neighbouring strings,
// so a call with two of them swapped compiles without a warning. Whether a key is needed and which
// variable names it are separate arguments, and this function does not check that they agree;
// builtinProviders keeps them in step by deriving the first from the second.
ScienceProvider makeProvider(const std::string& id, const std::string& name,
                             const std::string& description, const std::string& base_url,
                             ScienceCategory category, bool requires_api_key,
                             const std::string& api_key_env, int32_t rate_limit_rpm) {
    // Members not assigned below keep the defaults of ScienceProvider. Among them is the queries
    // map, which starts out empty; addBuiltinQueries relies on that, since it fills in a search
    // template just for providers that have none.
    ScienceProvider provider;
    provider.id = id;
    provider.name = name;
    provider.description = description;
    provider.base_url = base_url;
    provider.category = category;
    provider.enabled = true;
    // This flag is what sets these providers apart in the connector: they are left out of
    // getCustomProviders and of the saved file, and updateCustomProvider and removeCustomProvider
    // refuse them. Their templates can still be added and removed. A provider made here and then
    // passed to addCustomProvider has the flag cleared in the stored copy.
    provider.builtin = true;
    provider.rate_limit_rpm = rate_limit_rpm;
    // Kept as a flag of its own beside api_key_env. For the catalogue the two agree: nasa gets
    // true and "NASA_API_KEY", esa gets false and "".
    provider.requires_api_key = requires_api_key;
    provider.api_key_env = api_key_env;
    return provider;
}

// Turns the table into providers, in the order of the rows and not by id. Each call builds a new
// list that belongs to the caller, so changing the result does not affect a later call. The
// providers come without search templates; those are added by addBuiltinQueries, which takes a map
// by id, so the list has to be put into such a map first.
std::vector<ScienceProvider> builtinProviders() {
    std::vector<ScienceProvider> providers;
    // The static_assert above ties this count to the number of rows, so the one allocation is
    // enough and no provider is moved while the list grows.
    providers.reserve(kBuiltinProviderCount);
    for (const CatalogueRow& row : kCatalogue) {
        // Held as a string because it is used twice: whether it is empty decides if the provider
        // needs a key, and its text is stored as the variable's name. With "OMIM_API_KEY" the
        // provider is marked as needing a key; with "" it is not. A row therefore cannot say that
        // a key is optional: naming a variable always marks the key as required.
        const std::string key_env = row.key_env;
        providers.push_back(makeProvider(row.id, row.name, row.description, row.base_url,
                                         row.category, !key_env.empty(), key_env,
                                         row.rate_limit_rpm));
    }
    return providers;
}

// Gives a "search" template to each provider that has no templates yet and is named in
// templateTable. The others are left as they are, so a provider with neither, such as esa, stays
// without templates. It changes the map in place, adds and removes no providers, and takes no
// lock, so a caller whose map is shared must hold its own.
void addBuiltinQueries(std::map<std::string, ScienceProvider>& providers) {
    // By reference, since the template is stored in the provider itself; a loop over copies would
    // lose it. The match below uses the map key and not provider.id, so the map has to be keyed by
    // id as the connector's is.
    for (auto& [id, provider] : providers) {
        // One template of any id is enough to skip the provider, so templates already there are
        // neither replaced nor added to, and a second run changes nothing for a provider filled by
        // the first. If the last template of a listed provider has been removed in between, a new
        // run puts "search" back. The builtin flag plays no part: a custom provider without
        // templates is filled too if its id is in the table.
        if (!provider.queries.empty()) {
            continue;
        }
        // A plain scan of a short table, run once per provider. It is the order of the rows, not
        // of the ids, that decides when two rows name the same provider.
        for (const TemplateRow& row : templateTable()) {
            // Compares the characters, not the pointers, because id is a std::string.
            if (id != row.provider) {
                continue;
            }
            // Headers and the body template are not set, so they keep the defaults of
            // QueryTemplate; these searches are GET requests described by their endpoint and
            // parameters.
            QueryTemplate search;
            search.id = kSearchTemplateId;
            search.name = "Search";
            // Uses the provider's display name as it is at this moment. For the entry "pdb" this
            // gives "Search PDB"; a provider renamed afterwards keeps the old text in its
            // template.
            search.description = "Search " + provider.name;
            search.endpoint = row.endpoint;
            search.method = "GET";
            // Copies the map out of the shared table, placeholders included, so each provider can
            // have its parameters changed without affecting another.
            search.params = row.params;
            // Filed under its own id, the same rule as in addQueryTemplate, so it can be replaced
            // or removed later by that id.
            provider.queries[search.id] = search;
            // Makes the first matching row the one that counts. Without it the scan would go on,
            // and a later row for the same provider would overwrite this template, since both have
            // the same id.
            break;
        }
    }
}

}  // namespace korvax::data
